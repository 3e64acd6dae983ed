// Every decision and sentence of the send-to-admin page, as plain functions of plain data.
import { L } from './l10n.js';
import { formatBytes } from './apps.model.js';

export const RECORD_LIMIT_S = 120;
export const RENEW_EVERY_S = 10;
export const MAX_ROWS = 200;
export const MAX_DESTS = 50;
export const MAX_NOTE = 500;
export const MAX_SITE_BYTES = 255;
export const MAX_JSON_BYTES = 196608;

const has = (caps, name) => Array.isArray(caps) && caps.includes(name);
const utf8Length = s => new TextEncoder().encode(s).length;

export function tooOldText() {
  return L("This PC's qv is too old to send reports. Update qv first.");
}
export function noAdminText() {
  return L("This PC is no longer in anyone's qv, so there is no admin to send to.");
}
// Whether this PC was ever in one is not known here: the state as it is now.
export function notInFleetText() {
  return L("This PC is not in anyone's qv, so there is no admin to send to.");
}
export function removedText() {
  return L('Your admin removed you; this PC no longer follows their servers.');
}

// The head of the page from the status and the fleet status read together.
export function head(status, fleet) {
  const caps = status && Array.isArray(status.capabilities) ? status.capabilities : [];
  const admin = fleet && typeof fleet.member_of === 'string' ? fleet.member_of : '';
  const title = L('Send to {0}', admin);
  if (!has(caps, 'fleet') || !has(caps, 'fleet_reports')) return { blocked: tooOldText(), admin, title };
  if (!admin) return { blocked: notInFleetText(), admin, title };
  return {
    blocked: '',
    admin,
    title,
    header: fleet.member_revoked === true ? removedText() : L("You use {0}'s qv", admin),
    canRecord: has(caps, 'apps'),
  };
}

export function inputProblem(note, site) {
  const n = String(note || '').trim();
  const s = String(site || '').trim();
  const points = Array.from(n).length;
  if (points > MAX_NOTE) return L('The note is {0} characters; at most {1}.', points, MAX_NOTE);
  if (/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(n)) return L("The note has a character that can't be sent.");
  if (utf8Length(s) > MAX_SITE_BYTES) return L('The site is longer than {0} characters.', MAX_SITE_BYTES);
  if (/[\s\u0000-\u001f\u007f-\u009f]/.test(s)) return L('The site must be one domain or address, with no spaces.');
  return '';
}

// The recording machine. Each function takes the recording and returns the next one, and
// whether a fetch of guardian.apps is to start now.
export function startRecording(id) {
  return { id, phase: 'subscribing', seconds: 0, limit: RECORD_LIMIT_S, gap: '', inFlight: true, rows: [], stopRequested: false, seq: 0 };
}

export function running(rec) {
  return !!rec && (rec.phase === 'subscribing' || rec.phase === 'recording' || rec.phase === 'finishing');
}

const goodAnswer = a => !!a && a.subscribed === true && !a.error;

// answer is undefined for a failed call.
export function onAnswer(rec, answer, failed) {
  const r = { ...rec, inFlight: false };
  if (rec.phase === 'subscribing') {
    // what the first answer describes happened before the recording started
    if (failed) return { ...r, phase: 'finished', gap: 'core_unreachable' };
    if (!goodAnswer(answer)) return { ...r, phase: 'finished', gap: 'record_interrupted' };
    return { ...r, phase: rec.stopRequested ? 'finished' : 'recording' };
  }
  if (rec.phase !== 'recording' && rec.phase !== 'finishing') return r;
  if (failed || !goodAnswer(answer)) return { ...r, phase: 'finished', gap: 'record_interrupted' };
  const merged = mergeRows(r, answer);
  return rec.phase === 'finishing' ? { ...merged, phase: 'finished' } : merged;
}

export function onTick(rec) {
  if (rec.phase !== 'recording') return { rec, fetch: false };
  const r = { ...rec, seconds: rec.seconds + 1 };
  if (r.seconds >= r.limit) r.phase = 'finishing';
  const want = r.phase === 'finishing' || r.seconds % RENEW_EVERY_S === 0;
  if (want && !r.inFlight) return { rec: { ...r, inFlight: true }, fetch: true };
  return { rec: r, fetch: false };
}

export function onStop(rec) {
  if (rec.phase === 'subscribing') return { rec: { ...rec, stopRequested: true }, fetch: false };
  if (rec.phase !== 'recording') return { rec, fetch: false };
  if (rec.inFlight) return { rec: { ...rec, phase: 'finishing' }, fetch: false };
  return { rec: { ...rec, phase: 'finishing', inFlight: true }, fetch: true };
}

const num = v => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Each snapshot covers a rolling window, so counts take the maximum, never the sum.
export function mergeRows(rec, answer) {
  const rows = rec.rows.map(x => ({ ...x, dests: [...x.dests], rules: [...x.rules] }));
  let seq = rec.seq;
  const groups = answer && answer.report && Array.isArray(answer.report.groups) ? answer.report.groups : [];
  for (const g of groups) {
    if (!g || !Array.isArray(g.rows)) continue;
    const path = String(g.path || '');
    for (const r of g.rows) {
      const app = typeof r.app === 'string' ? r.app : '';
      let row = rows.find(x => x.path === path && x.app === app);
      if (!row) {
        row = { app, path, dests: [], dests_more: 0, bytes_up: 0, bytes_down: 0, rules: [], order: seq++ };
        rows.push(row);
      }
      for (const d of Array.isArray(r.dests) ? r.dests : []) if (!row.dests.includes(d)) row.dests.push(d);
      for (const x of Array.isArray(r.rules) ? r.rules : []) if (!row.rules.includes(x)) row.rules.push(x);
      row.dests_more = Math.max(row.dests_more, num(r.dests_more));
      row.bytes_up = Math.max(row.bytes_up, num(r.bytes_up));
      row.bytes_down = Math.max(row.bytes_down, num(r.bytes_down));
    }
  }
  rows.sort((a, b) => b.bytes_up + b.bytes_down - (a.bytes_up + a.bytes_down) || a.order - b.order);
  return { ...rec, rows, seq };
}

function wireRow(r) {
  const out = { app: r.app, path: r.path, dests: r.dests };
  if (r.dests_more) out.dests_more = r.dests_more;
  out.bytes_up = r.bytes_up;
  out.bytes_down = r.bytes_down;
  if (r.rules.length) out.rules = r.rules;
  return out;
}

// What is previewed is what is sent: one draft per redraw, used for both.
export function draft(note, site, rec) {
  const out = {};
  const n = String(note || '').trim();
  const s = String(site || '').trim();
  if (n) out.note = n;
  if (s) out.site = s;
  if (rec && rec.phase === 'finished') {
    let truncated = Math.max(0, rec.rows.length - MAX_ROWS);
    const rows = rec.rows.slice(0, MAX_ROWS).map(r => {
      const extra = Math.max(0, r.dests.length - MAX_DESTS);
      return wireRow({ ...r, dests: r.dests.slice(0, MAX_DESTS), dests_more: r.dests_more + extra });
    });
    const size = () => utf8Length(JSON.stringify({ note: n, record: rows, truncated }));
    while (rows.length && size() > MAX_JSON_BYTES) {
      rows.pop();
      truncated++;
    }
    if (rows.length) out.record = rows;
    if (rec.seconds) out.record_seconds = rec.seconds;
    if (rec.gap) out.record_gap = rec.gap;
    if (truncated) out.truncated = truncated;
  }
  return out;
}

export function gapText(gap) {
  if (gap === 'record_interrupted')
    return L('Part of the recording is missing: recording stopped partway (qv restarted or stopped answering). What was recorded is below.');
  if (gap === 'core_unreachable') return L('Nothing was recorded: qv was not running or did not answer. The report is sent without it.');
  return L('Part of the recording is missing.');
}

export function recordingControls(canRecord, rec, sending) {
  if (!canRecord) return { text: L("This version of qv can't record which apps connect where."), buttons: [] };
  if (running(rec)) {
    const text = rec.phase === 'subscribing'
      ? L('Starting to record…')
      : L('Recording… {0} s left. Use the app that has the problem now.', Math.max(0, rec.limit - rec.seconds));
    return { text, buttons: [{ key: 'stop', title: L('Stop'), enabled: rec.phase === 'recording' }] };
  }
  const buttons = [{ key: 'record', title: rec ? L('Record Again…') : L('Record…'), enabled: !sending }];
  if (rec) buttons.push({ key: 'remove', title: L('Remove Recording'), enabled: true });
  let text;
  if (!rec) text = L('Records which apps connect where for up to 2 minutes, while you use the app that has the problem.');
  else if (rec.seconds > 0) text = L('Recorded {0} seconds. Everything recorded is listed below.', rec.seconds);
  else if (rec.gap) text = gapText(rec.gap);
  else text = L('Nothing was recorded.');
  return { text, buttons };
}

const pathText = p => (p === 'tunnel' ? L('Through the tunnel') : p === 'direct' ? L('Direct') : L('Blocked'));

// The preview of the draft, as lines; rows carry their destinations in full.
export function preview(d, admin, rec) {
  const out = [{ text: L('This is what will be sent to {0}:', admin) }];
  if (d.note || d.site) out.push({ text: L('plus your note and website above') });
  if (d.site)
    out.push({ text: L('qv adds how it routes this site: the domain and IP it decided on, which of your rules matched (if any), and whether it goes through the tunnel, direct, or is blocked.') });
  const rows = d.record || [];
  out.push({ text: d.record_seconds || rows.length ? L('Recording: {0} seconds of which apps connected where', d.record_seconds || 0) : L('Recording: none') });
  if (d.record_gap) out.push({ text: gapText(d.record_gap) });
  if (d.record_seconds && rows.length === 0 && !d.truncated) out.push({ text: L('No connections were recorded.') });
  for (const r of rows) {
    const lines = [`↑ ${formatBytes(r.bytes_up)}  ↓ ${formatBytes(r.bytes_down)}`];
    if (r.rules && r.rules.length) lines.push(L('Rules: {0}', r.rules.join(', ')));
    lines.push(...r.dests.map(String));
    if (r.dests_more) lines.push(L('and {0} more not listed', r.dests_more));
    out.push({ row: { app: r.app ? r.app : L('Unknown app'), path: pathText(r.path), lines } });
  }
  if (d.truncated) out.push({ text: L('{0} more apps were recorded but left out to keep the report small.', d.truncated) });
  out.push({ text: L('qv also adds its own check of this PC (qv doctor), with addresses and links removed.') });
  out.push({ text: L('Nothing else is sent: no server links or passwords, and not where programs are installed.') });
  return out;
}

export function wire(d) {
  return JSON.stringify(d);
}

export function canSend({ sending, rec, problem, admin, blocked, draftJSON, sentJSON }) {
  return !sending && !running(rec) && !problem && !!admin && !blocked && draftJSON !== sentJSON;
}

export function sendButtonTitle(sending) {
  return sending ? L('Sending…') : L('Send');
}

export function deliveredText(result, admin) {
  const d = result && result.delivered;
  if (d === 'current') return L('Sent to {0}', admin);
  if (d === 'other') return L("Sent through another server (the one you use isn't reachable right now)");
  if (d === 'queued') return L('Saved; it will be sent when qv reconnects');
  return L("qv took the report but didn't say where it went");
}

export function sendFailureText(err) {
  const code = err && err.code;
  if (code === 'fleet_unknown_action' || code === 'fleet_action_unavailable') return tooOldText();
  if (code === 'fleet_not_a_member') return noAdminText();
  if (code === 'fleet_member_revoked') return removedText();
  if (code === 'fleet_invalid') return L('qv refused the report as it is. Check the site and the note.');
  return L("Couldn't send: {0}", (err && err.message) || code || '');
}

export function layoutTexts() {
  return {
    site: L('Site'),
    siteHint: L("The website or address that isn't working (optional)."),
    note: L('Note'),
    notePlaceholder: L("What's wrong, in a sentence"),
    recording: L('Recording'),
  };
}
