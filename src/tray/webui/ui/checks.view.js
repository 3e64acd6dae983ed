// The Diagnostics window: the doctor's checks on request, and the tails of the logs.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';
import { createOnce } from './actions.js';
import { el } from './sheet.js';
import { actionFailureText } from './guardian.model.js';
import * as M from './checks.model.js';

const qv = await startPage(window);
const once = createOnce();
const query = M.parseQuery(location.search);
const state = { tab: query.tab, highlight: query.highlight, caps: null, report: null, at: null, logs: null, error: '', busy: false };
const button = document.getElementById('action');

const can = name => Array.isArray(state.caps) && state.caps.includes(name);

function drawChecks(content, foot) {
  if (!can('doctor')) {
    content.appendChild(el('div', 'card', M.notProvided('checks')));
    return;
  }
  const b = M.checksButton(!!state.report);
  button.hidden = false;
  button.textContent = state.busy ? L('Checking…') : b.title;
  button.title = b.tooltip;
  button.disabled = state.busy;
  button.onclick = runChecks;
  content.classList.toggle('busy', state.busy);
  if (!state.report) {
    content.appendChild(el('div', 'card', L('No checks yet.')));
    return;
  }
  const checks = Array.isArray(state.report.checks) ? state.report.checks : [];
  const summary = el('div', 'card summary');
  summary.appendChild(el('div', 'summary-counts', M.summaryText(checks)));
  summary.appendChild(el('div', 'secondary checked-at', state.busy ? L('Checking…') : M.checkedAtText(state.report.version, state.at)));
  content.appendChild(summary);
  for (const c of M.orderChecks(checks)) {
    const r = M.checkRow(c);
    const row = el('div', 'card check');
    const badge = el('span', 'badge ' + c.status, r.badge.symbol);
    badge.title = r.badge.label;
    badge.setAttribute('aria-label', r.badge.label);
    row.appendChild(badge);
    const body = el('div');
    body.appendChild(el('div', 'check-title', r.title));
    if (r.detail) body.appendChild(el('div', 'detail', r.detail));
    if (r.hint) body.appendChild(el('div', 'hint', r.hint));
    row.appendChild(body);
    content.appendChild(row);
  }
}

function drawLogs(content, foot) {
  if (!can('logs')) {
    content.appendChild(el('div', 'card', M.notProvided('logs')));
    return;
  }
  button.hidden = false;
  button.disabled = state.busy;
  if (!state.logs) {
    button.textContent = L('Load Logs');
    button.title = L("Reads the tail of qv's own logs.");
    button.onclick = loadLogs;
    content.appendChild(el('div', 'card', L('No logs loaded yet.')));
    return;
  }
  button.textContent = L('Export Diagnostics…');
  button.title = L('Runs qv doctor in Terminal and collects a diagnostics folder you can share.');
  button.onclick = () => qv.call('native.exportDiagnostics', {}).catch(() => {});
  if (state.highlight) foot.textContent = L('Highlighting lines that mention {0}.', state.highlight);
  for (const tail of Array.isArray(state.logs.logs) ? state.logs.logs : []) {
    const c = el('div', 'card log-card');
    const head = el('div', 'card-header name', M.logTitle(tail.name));
    head.title = tail.path || '';
    c.appendChild(head);
    const body = M.logBody(tail, state.highlight);
    if (body.text) c.appendChild(el('div', 'secondary', body.text));
    else {
      const pre = el('pre', 'log');
      for (const line of body.lines) {
        pre.appendChild(line.marked ? el('mark', '', line.text) : document.createTextNode(line.text));
        pre.appendChild(document.createTextNode('\n'));
      }
      c.appendChild(pre);
    }
    content.appendChild(c);
  }
}

function draw() {
  const tabs = document.getElementById('tabs');
  tabs.replaceChildren();
  for (const [key, title] of M.tabTitles()) {
    const b = el('button', key === state.tab ? 'selected' : '', title);
    b.type = 'button';
    b.dataset.tab = key;
    b.addEventListener('click', () => {
      state.tab = key;
      state.error = '';
      draw();
    });
    tabs.appendChild(b);
  }
  const error = document.getElementById('error');
  error.replaceChildren();
  if (state.error) {
    const n = el('div', 'card notice failure');
    n.appendChild(el('span', 'icon', '!'));
    n.appendChild(el('span', '', state.error));
    error.appendChild(n);
  }
  const content = document.getElementById('content');
  content.replaceChildren();
  content.className = '';
  const foot = document.getElementById('footnote');
  foot.textContent = '';
  button.hidden = true;
  if (state.tab === 'logs') drawLogs(content, foot);
  else drawChecks(content, foot);
}

function runChecks() {
  return once('doctor', async () => {
    const started = Date.now();
    state.busy = true;
    draw();
    try {
      state.report = await qv.call('guardian.doctor', {});
      state.at = new Date();
      state.error = '';
    } catch (err) {
      state.error = M.runFailureText(actionFailureText(err));
    }
    const left = M.busyLeft(started, Date.now());
    if (left > 0) await new Promise(r => setTimeout(r, left));
    state.busy = false;
    draw();
  });
}

function loadLogs() {
  return once('logs', async () => {
    state.busy = true;
    draw();
    try {
      state.logs = await qv.call('guardian.logs', {});
      state.error = '';
    } catch (err) {
      state.error = M.logsFailureText(actionFailureText(err));
    }
    state.busy = false;
    draw();
  });
}

try {
  const status = await qv.call('guardian.status', {});
  state.caps = Array.isArray(status && status.capabilities) ? status.capabilities : null;
} catch {
  state.caps = null;
}
draw();
const first = M.openAction(query, state.caps);
if (first === 'run') runChecks();
else if (first === 'logs') await loadLogs();
markReady(window);
