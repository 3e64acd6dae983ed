// The Traffic by App window: draws the model's decisions and runs one poller at a time.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';
import { createOnce } from './actions.js';
import { el, messageSheet, popupMenu } from './sheet.js';
import { actionFailureText } from './guardian.model.js';
import { openSubdomainPlatforms } from './risky-platforms.js';
import * as M from './apps.model.js';

const qv = await startPage(window);
const once = createOnce();
const main = document.querySelector('main');
const state = { status: null, mode: null, traffic: null, sockets: null, search: '', filter: 'all', failures: 0, icons: new Map() };
let poller = null;
let ready = false;

const caps = () => (state.status && Array.isArray(state.status.capabilities) ? state.status.capabilities : null);

async function readStatus() {
  try {
    state.status = await qv.call('guardian.status', {});
  } catch {
    state.status = null;
  }
}

// Ask at once, then every 5 s; a tick while a request is in flight is skipped.
function startPoller(mode) {
  const me = { mode, inFlight: false, timer: null, stopped: false };
  const tick = async () => {
    if (me.stopped || me.inFlight) return;
    me.inFlight = true;
    let answer;
    let failed = false;
    try {
      answer = mode === 'sockets' ? await qv.call('guardian.appSockets', {}) : await qv.call('guardian.apps', { window: 'long' });
    } catch {
      failed = true;
    }
    me.inFlight = false;
    if (me.stopped) return;
    if (failed) state.failures += 1;
    else {
      state.failures = 0;
      if (mode === 'sockets') state.sockets = answer;
      else state.traffic = answer;
    }
    draw(true);
    if (!ready) {
      ready = true;
      markReady(window);
    }
  };
  me.timer = setInterval(tick, M.REFRESH_MS);
  me.stop = () => {
    me.stopped = true;
    clearInterval(me.timer);
  };
  poller = me;
  tick();
}

function followMode() {
  const mode = M.chooseMode(state.status);
  if (mode === state.mode) return;
  if (poller) poller.stop();
  state.mode = mode;
  state.traffic = null;
  state.sockets = null;
  state.failures = 0;
  startPoller(mode);
}

function card(v) {
  const c = el('div', 'card ' + v.tone);
  c.appendChild(el('div', 'card-header', v.title));
  c.appendChild(el('div', '', v.text));
  if (v.items.length) {
    const ul = el('ul', 'hints');
    for (const it of v.items) {
      const li = el('li');
      li.appendChild(el('b', '', it.name));
      if (it.text) li.appendChild(document.createTextNode(' — ' + it.text));
      ul.appendChild(li);
    }
    c.appendChild(ul);
  }
  return c;
}

function iconFor(app) {
  const box = el('span', 'app-icon');
  const cached = app.execPath ? state.icons.get(app.execPath) : undefined;
  if (typeof cached === 'string') {
    const img = document.createElement('img');
    img.src = cached;
    img.alt = '';
    box.appendChild(img);
    return box;
  }
  box.textContent = M.iconLetter(app);
  if (app.execPath && cached === undefined) {
    state.icons.set(app.execPath, 'asking');
    qv.call('native.appIcon', { path: app.execPath }).then(
      r => {
        state.icons.set(app.execPath, typeof r === 'string' ? r : null);
        if (typeof r === 'string') draw(true);
      },
      () => state.icons.set(app.execPath, null),
    );
  }
  return box;
}

function addRule(item, app) {
  once('rule:' + item.kind + ':' + item.pattern, async () => {
    let result;
    try {
      result = await qv.call('guardian.changeRule', M.ruleParams(item.kind, item.pattern, app.name));
    } catch (err) {
      await messageSheet(L('Could not add that rule'), actionFailureText(err));
      return;
    }
    const s = M.ruleAddedSheet(item.kind, item.pattern, result);
    const choice = await messageSheet(s.title, s.text, s.choices);
    if (choice === 'reconnect') qv.call('native.reconnect', {}).catch(() => {});
  });
}

function onContext(e, app) {
  e.preventDefault();
  const c = caps();
  if (!c || !c.includes('rules')) return;
  const items = M.ruleMenu(app.dests, openSubdomainPlatforms).map(it => (it === '-' ? it : { title: it.title, onClick: () => addRule(it, app) }));
  if (items.length) popupMenu(items, { event: e });
}

function trafficTable(rows) {
  const t = el('table', 'apps');
  const head = el('tr');
  for (const c of M.trafficColumns()) head.appendChild(el('th', '', c));
  t.appendChild(head);
  for (const a of rows) {
    const tr = el('tr', 'app-row');
    tr.dataset.app = a.name;
    const cell = el('td', 'app-cell');
    cell.appendChild(iconFor(a));
    cell.appendChild(el('span', 'app-name', M.displayName(a)));
    if (a.isNew) cell.appendChild(el('span', 'badge-new', L('New')));
    const sum = M.destinationSummary(a);
    const dests = el('div', 'secondary dests', sum.text);
    dests.title = sum.tooltip;
    cell.appendChild(dests);
    const bar = M.shareBar(a);
    const share = el('div', 'share');
    share.title = bar.tooltip;
    for (const s of bar.segments) {
      const seg = el('span', s.path);
      seg.style.width = (s.fraction * 100).toFixed(2) + '%';
      share.appendChild(seg);
    }
    cell.appendChild(share);
    tr.appendChild(cell);
    for (const v of [String(a.conns), M.formatRate(a.upRate), M.formatRate(a.downRate), M.formatBytes(a.bytesUp), M.formatBytes(a.bytesDown), a.rules.join(', ')])
      tr.appendChild(el('td', '', v));
    tr.addEventListener('contextmenu', e => onContext(e, a));
    t.appendChild(tr);
  }
  return t;
}

function socketTable(rows) {
  const t = el('table', 'apps');
  const head = el('tr');
  for (const c of M.socketColumns()) head.appendChild(el('th', '', c));
  t.appendChild(head);
  for (const r of rows) {
    const tr = el('tr', r.flagged ? 'app-row flagged' : 'app-row');
    tr.appendChild(el('td', '', r.name));
    tr.appendChild(el('td', '', r.connections));
    tr.appendChild(el('td', '', r.addresses));
    const kind = el('td', '', r.kind);
    kind.title = r.kindTooltip;
    tr.appendChild(kind);
    t.appendChild(tr);
  }
  return t;
}

function draw(keepScroll) {
  const top = main.scrollTop;
  const stale = document.getElementById('stale');
  const staleNow = M.staleShown(state.failures, state.mode === 'sockets' ? state.sockets : state.traffic);
  stale.hidden = !staleNow;
  stale.textContent = staleNow ? M.staleText() : '';
  document.getElementById('search').placeholder = M.searchPlaceholder(state.mode);
  const banner = document.getElementById('banner');
  const verdict = document.getElementById('verdict');
  const table = document.getElementById('table');
  const notes = document.getElementById('notes');
  const filters = document.getElementById('filters');
  verdict.replaceChildren();
  table.replaceChildren();
  notes.replaceChildren();
  filters.replaceChildren();
  if (state.mode === 'sockets') {
    banner.hidden = false;
    banner.textContent = M.socketBanner();
    verdict.appendChild(card(M.socketVerdict(state.sockets)));
    const r = M.socketRows(state.sockets, state.search);
    table.appendChild(r.rows ? socketTable(r.rows) : el('div', 'message', r.message));
    for (const n of M.socketNotes(state.sockets)) notes.appendChild(el('div', '', n));
  } else {
    banner.hidden = true;
    const apps = M.mergeApps(state.traffic);
    for (const v of M.trafficVerdict(state.status, state.traffic, apps).cards) verdict.appendChild(card(v));
    if (M.reportGood(state.traffic))
      for (const [key, title] of M.filterTitles(M.filterCounts(apps))) {
        const b = el('button', key === state.filter ? 'selected' : '', title);
        b.type = 'button';
        b.dataset.filter = key;
        b.addEventListener('click', () => {
          state.filter = key;
          draw(false);
        });
        filters.appendChild(b);
      }
    const r = M.trafficRows(state.traffic, apps, state.filter, state.search);
    table.appendChild(r.rows ? trafficTable(r.rows) : el('div', 'message', r.message));
    for (const n of M.trafficNotes(state.traffic, caps())) notes.appendChild(el('div', '', n));
  }
  main.scrollTop = keepScroll ? top : 0;
}

document.getElementById('search').addEventListener('input', e => {
  state.search = e.target.value;
  draw(false);
});

qv.on('status', () => {
  once('status', async () => {
    await readStatus();
    followMode();
    draw(true);
  });
});

await readStatus();
draw(false);
followMode();
window.addEventListener('pagehide', () => poller && poller.stop());
