// Every decision and sentence of the Traffic by App window, as plain functions of plain data.
import { L } from './l10n.js';

export const REFRESH_MS = 5000;
export const STALE_AFTER = 3;
export const PATHS = ['tunnel', 'direct', 'blocked'];

const has = (list, name) => Array.isArray(list) && list.includes(name);
const num = v => typeof v === 'number' && Number.isFinite(v);

// The socket table is read only while protection is off; the Core is never asked to count then.
export function chooseMode(status) {
  const caps = status && Array.isArray(status.capabilities) ? status.capabilities : null;
  if (status && status.desired === 'off' && has(caps, 'apps_sockets')) return 'sockets';
  return 'traffic';
}

export function isStale(failures) {
  return failures >= STALE_AFTER;
}

export function staleText() {
  return L('Not updating — last report shown. qv may be off.');
}

// The stale banner speaks of the last report on screen: without one there is nothing stale,
// and the view's own sentences say what there is.
export function staleShown(failures, report) {
  return isStale(failures) && !!report;
}

// The search box says what a search looks through in each view.
export function searchPlaceholder(mode) {
  return mode === 'sockets' ? L('Search apps') : L('Search apps, sites and rules');
}

export function reportGood(report) {
  return !!report && report.subscribed === true && !report.error;
}

export function displayName(app) {
  return app.name ? app.name : L('Unknown app');
}

// Rows of all groups, tunnel first, merged by application name.
export function mergeApps(report) {
  const groups = (report && report.report && Array.isArray(report.report.groups)) ? report.report.groups : [];
  const fresh = new Set(Array.isArray(report && report.new_apps) ? report.new_apps : []);
  const byName = new Map();
  for (const path of PATHS) {
    for (const g of groups) {
      if (!g || g.path !== path || !Array.isArray(g.rows)) continue;
      for (const r of g.rows) {
        const name = typeof r.app === 'string' ? r.app : '';
        let a = byName.get(name);
        if (!a) {
          a = { name, conns: 0, bytesUp: null, bytesDown: null, upRate: null, downRate: null, dests: [], destsMore: 0, rules: [], execPath: '', paths: [], isNew: name !== '' && fresh.has(name) };
          byName.set(name, a);
        }
        const conns = num(r.conns) ? r.conns : 0;
        a.conns += conns;
        if (num(r.bytes_up)) a.bytesUp = (a.bytesUp || 0) + r.bytes_up;
        if (num(r.bytes_down)) a.bytesDown = (a.bytesDown || 0) + r.bytes_down;
        if (num(r.bytes_up_rate)) a.upRate = (a.upRate || 0) + r.bytes_up_rate;
        if (num(r.bytes_down_rate)) a.downRate = (a.downRate || 0) + r.bytes_down_rate;
        for (const d of Array.isArray(r.dests) ? r.dests : []) if (!a.dests.includes(d)) a.dests.push(d);
        if (num(r.dests_more)) a.destsMore += r.dests_more;
        for (const x of Array.isArray(r.rules) ? r.rules : []) if (!a.rules.includes(x)) a.rules.push(x);
        if (!a.execPath && typeof r.exec_path === 'string' && r.exec_path) a.execPath = r.exec_path;
        const bytes = (num(r.bytes_up) ? r.bytes_up : 0) + (num(r.bytes_down) ? r.bytes_down : 0);
        const p = a.paths.find(x => x.path === path);
        if (p) {
          p.conns += conns;
          p.bytes += bytes;
        } else a.paths.push({ path, conns, bytes });
      }
    }
  }
  const total = a => (a.bytesUp || 0) + (a.bytesDown || 0);
  return [...byName.values()].sort((x, y) => total(y) - total(x) || displayName(x).localeCompare(displayName(y)));
}

export function filterCounts(apps) {
  const out = { all: apps.length, tunnel: 0, direct: 0, blocked: 0 };
  for (const a of apps) for (const p of a.paths) out[p.path] += 1;
  return out;
}

export function filterTitles(counts) {
  return [
    ['all', L('All {0}', counts.all)],
    ['tunnel', L('Tunnel {0}', counts.tunnel)],
    ['direct', L('Direct {0}', counts.direct)],
    ['blocked', L('Blocked {0}', counts.blocked)],
  ];
}

export function matchesSearch(app, search) {
  const q = String(search || '').trim().toLowerCase();
  if (!q) return true;
  if (displayName(app).toLowerCase().includes(q)) return true;
  return app.dests.some(d => String(d).toLowerCase().includes(q)) || app.rules.some(r => String(r).toLowerCase().includes(q));
}

// What the traffic table shows: a sentence alone, or the rows.
export function trafficRows(report, apps, filter, search) {
  if (!report || report.subscribed !== true) return { message: L('qv is off, so nothing is being counted.') };
  if (report.error) return { message: L("Couldn't read app traffic: {0}", report.error) };
  if (apps.length === 0) return { message: L('No app traffic seen yet.') };
  const filtered = filter === 'all' ? apps : apps.filter(a => a.paths.some(p => p.path === filter));
  if (filtered.length === 0)
    return { message: { tunnel: L('Nothing went through the tunnel.'), direct: L('Nothing went direct.'), blocked: L('Nothing was blocked.') }[filter] };
  const rows = filtered.filter(a => matchesSearch(a, search));
  if (rows.length === 0) return { message: L('No matches') };
  return { rows };
}

export function trafficColumns() {
  return [L('App'), L('Connections'), L('Upload/s'), L('Download/s'), L('Up'), L('Down'), L('Rule')];
}

export function formatBytes(n) {
  if (!num(n)) return '—';
  if (Math.abs(n) < 1000) return n + ' B';
  const units = ['kB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = -1;
  while (Math.abs(v) >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return v.toFixed(1) + ' ' + units[i];
}

// An unknown rate is a dash: a missing reading is never shown as zero.
export function formatRate(r) {
  if (!num(r)) return '—';
  return formatBytes(Math.round(r)) + '/s';
}

const pathWord = { tunnel: 'Tunnel {0}', direct: 'Direct {0}', blocked: 'Blocked {0}' };

export function shareBar(app) {
  const bytes = app.paths.reduce((s, p) => s + p.bytes, 0);
  const weight = p => (bytes > 0 ? p.bytes : p.conns);
  const total = bytes > 0 ? bytes : app.paths.reduce((s, p) => s + p.conns, 0);
  const segments = total > 0 ? app.paths.filter(p => weight(p) > 0).map(p => ({ path: p.path, fraction: weight(p) / total })) : [];
  const tooltip = app.paths.map(p => L(pathWord[p.path], p.conns)).join(' · ');
  return { segments, tooltip };
}

const secondLevel = new Set(['com', 'net', 'org', 'gov', 'edu', 'co', 'ac']);

export function foldDestination(name) {
  const s = String(name);
  const labels = s.split('.');
  if (labels.length <= 2 || labels.some(l => /^[0-9]+$/.test(l))) return s;
  const top = labels[labels.length - 1];
  const second = labels[labels.length - 2];
  const keep = top.length === 2 && /^[a-z]+$/i.test(top) && secondLevel.has(second.toLowerCase()) ? 3 : 2;
  return labels.slice(-keep).join('.');
}

export function destinationSummary(app) {
  const lines = app.dests.map(String);
  if (app.destsMore > 0) lines.push(L('…and {0} more', app.destsMore));
  if (app.dests.length === 0) return { text: app.destsMore > 0 ? '+' + app.destsMore : '', tooltip: lines.join('\n') };
  const extra = app.dests.length - 1 + app.destsMore;
  return { text: foldDestination(app.dests[0]) + (extra > 0 ? ' +' + extra : ''), tooltip: lines.join('\n') };
}

export function iconLetter(app) {
  if (!app.name) return '?';
  const first = Array.from(app.name)[0] || '';
  return first ? first.toUpperCase() : '?';
}

export function windowNote(seconds) {
  if (!num(seconds)) return '';
  if (seconds === 600) return L('Shows the last 10 minutes.');
  if (seconds === 60) return L('Shows the last minute.');
  return L('Shows the last {0} seconds.', seconds);
}

export function trafficNotes(report, capabilities) {
  const out = [];
  const w = windowNote(report && report.window_seconds);
  if (w) out.push(w);
  out.push(L('Byte counts are approximate: ports get reused, and an app listed in two sections may show all its bytes on one side.'));
  if (has(capabilities, 'rules')) out.push(L('Right-click an app to add a rule for one of its destinations.'));
  return out;
}

export function connectionsText(n) {
  if (!num(n) || n === 0) return '';
  return n === 1 ? L('1 connection') : L('{0} connections', n);
}

export function fanoutText(flag) {
  const f = flag || {};
  const domains = f.mode === 'domain' || f.mode === 'domains';
  const ips = f.mode === 'ip' || f.mode === 'ips';
  if (f.reason === 'background' && domains) return L('Background process: {0} different sites within one hour', f.count);
  if (f.reason === 'background' && ips) return L('Background process: {0} different IP addresses within one hour', f.count);
  if (f.reason === 'spike' && domains) return L('{0} different sites within one hour, far above its usual {1}', f.count, f.baseline);
  if (f.reason === 'spike' && ips) return L('{0} different IP addresses within one hour, far above its usual {1}', f.count, f.baseline);
  return L('Reached {0} different places within one hour', f.count);
}

function fanoutItems(fanout) {
  const flags = fanout && Array.isArray(fanout.flags) ? fanout.flags : [];
  return flags.map(f => ({ name: f.app ? f.app : L('Unknown app'), text: fanoutText(f) }));
}

// The Core's word counts only from a Core that answered.
function coreOf(status) {
  return status && status.core && status.core.reachable === true ? status.core : null;
}

// At most two cards; without one, the first reason the page cannot judge, and only then all normal.
export function trafficVerdict(status, report, apps) {
  const cards = [];
  const core = coreOf(status);
  if (core) {
    let items = [];
    if (Array.isArray(core.bypassing_app_details) && core.bypassing_app_details.length)
      items = core.bypassing_app_details.map(d => ({ name: d.name, text: connectionsText(d.connections) }));
    else if (Array.isArray(core.bypassing_apps) && core.bypassing_apps.length)
      items = core.bypassing_apps.map(n => ({ name: n, text: '' }));
    if (items.length)
      cards.push({
        tone: 'bad',
        title: L('Not going through qv'),
        text: L('These apps still have connections they opened before protection was turned on, and those keep sending on the network card with your real IP. Quit and reopen them to move them into qv.'),
        items,
      });
  }
  const items = [];
  if (reportGood(report)) {
    for (const a of apps) if (a.isNew) items.push({ name: a.name, text: L('First seen on this PC') });
    const unknown = apps.find(a => a.name === '');
    if (unknown) items.push({ name: L('Unknown app'), text: L('qv could not tell which app made these {0} connections', unknown.conns) });
    for (const a of apps) {
      const blocked = a.paths.find(p => p.path === 'blocked');
      if (blocked && blocked.conns > 0)
        items.push({ name: displayName(a), text: blocked.conns === 1 ? L('1 connection blocked') : L('{0} connections blocked', blocked.conns) });
    }
  }
  items.push(...fanoutItems(report && report.hourly_fanout));
  if (items.length)
    cards.push({ tone: 'attention', title: L('Worth a look'), text: L('Nothing here is necessarily wrong; these are the apps with something to show.'), items });
  if (cards.length) return { cards };
  let reason = '';
  if (!report || report.subscribed !== true) reason = L('qv is not counting app traffic right now.');
  else if (report.error) reason = L("Couldn't read app traffic: {0}", report.error);
  else if (report.seen_tracked !== true)
    reason = L('This version of qv does not keep the list of apps it has seen before, so it cannot say which ones are new.');
  else if (!report.hourly_fanout || report.hourly_fanout.tracked !== true)
    reason = L('qv is not keeping hourly connection counts right now, so it cannot say whether an app suddenly reached out to many places.');
  else if (!core) reason = L('The qv core is not answering, so it cannot say whether anything is going around qv.');
  if (reason) return { cards: [{ tone: 'unknown', title: L("Can't say yet"), text: reason, items: [] }] };
  return {
    cards: [{
      tone: 'good',
      title: L('All normal'),
      text: L('No app here was new, unidentified or blocked, none reached out to unusually many places this hour, and qv did not report anything going around it.'),
      items: [],
    }],
  };
}

// Patterns a right-click offers for one destination name.
export function ruleCandidates(dest) {
  const s = String(dest || '').trim().toLowerCase().replace(/\.+$/, '');
  if (!s) return [];
  if (s.includes(':') || /^[0-9.]+$/.test(s)) return [s];
  const labels = s.split('.');
  if (labels.some(l => l === '')) return [];
  if (labels.length === 1) return [s];
  if (labels.length === 2) return ['*.' + s];
  return [s, '*.' + labels.slice(1).join('.')];
}

export function underOpenPlatform(pattern, platforms) {
  const p = pattern.startsWith('*.') ? pattern.slice(2) : pattern;
  return platforms.some(s => p === s || p.endsWith('.' + s));
}

// The menu's entries: per pattern a direct item (never under an open hosting platform) and a
// tunnel item; '-' separates patterns.
export function ruleMenu(dests, platforms) {
  const seen = new Set();
  const out = [];
  for (const d of dests || [])
    for (const pattern of ruleCandidates(d)) {
      if (seen.has(pattern)) continue;
      seen.add(pattern);
      if (out.length) out.push('-');
      if (!underOpenPlatform(pattern, platforms))
        out.push({ kind: 'direct', pattern, title: L('Always direct: {0}', pattern) });
      out.push({ kind: 'proxy', pattern, title: L('Always through tunnel: {0}', pattern) });
    }
  return out;
}

export function ruleParams(kind, pattern, app) {
  const p = { action: 'add', kind, pattern, force: false };
  if (app) p.app = app;
  return p;
}

export function ruleAddedSheet(kind, pattern, result) {
  const title = kind === 'direct' ? L('{0} will always go direct', pattern) : L('{0} will always go through the tunnel', pattern);
  if (result && result.requires_restart === false)
    return { title, text: L('The change is already in effect. New connections follow the new rules.'), choices: [{ title: L('OK'), value: 'ok' }] };
  return {
    title,
    text: L('qv applies routing rules when it reconnects. Until then, traffic keeps following the old rules.'),
    choices: [{ title: L('Reconnect Now'), value: 'reconnect' }, { title: L('Later'), value: 'later' }],
  };
}

// The socket view, while protection is off.
export function socketBanner() {
  return L("Protection is off, so everything below is outside qv. This is what the system's socket table shows right now.");
}

export function socketNotes(report) {
  const out = [];
  if (report && num(report.unnamed) && report.unnamed > 0) out.push(L('{0} connections belong to processes qv could not name.', report.unnamed));
  out.push(L('Right now only: a connection opened and closed between two looks is not seen.'));
  if (report && report.hourly_fanout) {
    out.push(L('The hourly count reads the socket table every 10 seconds, so a connection opened and closed between two reads is not counted.'));
    out.push(L('Counts of IP addresses only (no qv DNS while protection is off, so no domain names); nothing is sent, and qv keeps only an hourly count per app on this PC, never the addresses.'));
  } else out.push(L('Counts of IP addresses only (no qv DNS while protection is off, so no domain names); nothing is sent and nothing is saved.'));
  return out;
}

export function socketVerdict(report) {
  if (!report || !Array.isArray(report.apps))
    return { tone: 'unknown', title: L("Can't say yet"), text: L('qv could not look at the socket table.'), items: [] };
  if (report.sees_only_itself === true)
    return { tone: 'unknown', title: L("Can't say yet"), text: L("Only qv's own connections were visible, so this is not the whole PC."), items: [] };
  const items = report.apps
    .filter(a => a.fanout)
    .map(a => ({ name: a.app ? a.app : L('Unknown app'), text: L('A background process connected to {0} different addresses right now', a.remotes) }));
  items.push(...fanoutItems(report.hourly_fanout));
  if (items.length)
    return { tone: 'attention', title: L('Worth a look'), text: L('A background process talking to this many places at once is how residential-proxy components behave.'), items };
  return { tone: 'good', title: L('All normal'), text: L('No background process is connected to an unusually large number of addresses right now.'), items: [] };
}

export function socketColumns() {
  return [L('App'), L('Connections'), L('Addresses'), L('Kind')];
}

const reasonText = {
  outside_app_bundle: 'Not inside an .app',
  launchd: 'Started by launchd',
  ui_element: 'Menu-bar only',
  background_only: 'Background only',
};

export function socketRow(a) {
  const name = a.app ? a.app : L('Unknown app');
  const addresses = a.remotes_unknown ? L('{0} + {1} IPv6', a.remotes, a.remotes_unknown) : String(num(a.remotes) ? a.remotes : '—');
  const kind = a.background ? L('Background') : a.background_unknown ? L('Unknown') : '';
  const why = (Array.isArray(a.background_why) ? a.background_why : []).map(r => (reasonText[r] ? L(reasonText[r]) : String(r))).join(' · ');
  return { name, connections: num(a.connections) ? String(a.connections) : '—', addresses, kind, kindTooltip: why, flagged: !!a.fanout };
}

export function socketRows(report, search) {
  const apps = report && Array.isArray(report.apps) ? report.apps : [];
  const q = String(search || '').trim().toLowerCase();
  const rows = apps.filter(a => !q || (a.app ? a.app : L('Unknown app')).toLowerCase().includes(q)).map(socketRow);
  if (rows.length === 0) return { message: q ? L('No matches') : L('No app is connected to anything right now.') };
  return { rows };
}
