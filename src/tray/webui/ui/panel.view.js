// The panel beside the tray icon: lays the cards out from the model and wires the buttons.
import { startPage, markReady } from './page.js';
import { L, setLanguage } from './l10n.js';
import { el, confirmSheet, messageSheet } from './sheet.js';
import { createOnce } from './actions.js';
import { actionFailureText } from './guardian.model.js';
import * as M from './panel.model.js';
import { switchQuestion, switchOutcome } from './servers.model.js';

const qv = await startPage(window);
const once = createOnce();
const main = document.getElementById('main');
const params = new URLSearchParams(location.search);
const input = { status: null, servers: null, rules: null, rate: null, fleetStatus: null, fleetMembers: null, shell: null, apps: undefined };
const state = { toggling: false, expanded: params.get('servers') === '1', switchingTo: null, failure: '', settingsOpen: params.get('settings') === '1', drawn: false };

const settle = p => p.then(v => v, () => null);
const has = c => M.hasCapability(input.status, c);

async function load() {
  input.status = await settle(qv.call('guardian.status', {}));
  const skip = Promise.resolve(null);
  const [servers, rules, rate, fleetStatus, shell] = await Promise.all([
    has('servers') ? settle(qv.call('guardian.servers', {})) : skip,
    has('rules') ? settle(qv.call('guardian.rules', {})) : skip,
    settle(qv.call('native.networkRate', {})),
    has('fleet') ? settle(qv.call('guardian.fleet', { action: 'status' })) : skip,
    settle(qv.call('native.panelState', {})),
  ]);
  Object.assign(input, { servers, rules, rate, fleetStatus, shell });
  input.fleetMembers = fleetStatus && fleetStatus.initialized ? await settle(qv.call('guardian.fleet', { action: 'members' })) : null;
  await loadActiveApps();
  draw();
}

async function loadActiveApps() {
  if (!M.wantsActiveApps(input.status, document.visibilityState === 'visible')) {
    if (!input.status || M.panelDisplay(input.status) === 'off' || !has('apps')) input.apps = undefined;
    return;
  }
  try {
    input.apps = await qv.call('guardian.apps', {});
  } catch {
    input.apps = 'unreadable';
  }
}

function fail(err) {
  state.failure = actionFailureText(err);
  draw();
}

function card(cls) {
  return el('div', 'card ' + cls);
}

function drawBanner(b) {
  const box = card('banner' + (b.tone === 'bad' ? ' failure' : ''));
  if (b.tone === 'bad') box.setAttribute('role', 'alert');
  box.appendChild(el('span', 'icon', b.tone === 'bad' ? '⚠' : 'ⓘ'));
  const body = el('div', 'body');
  body.appendChild(el('div', 'title', b.title));
  if (b.text) body.appendChild(el('div', 'note', b.text));
  if (b.actions.length) {
    const row = el('div', 'banner-actions');
    b.actions.forEach((a, i) => {
      const btn = el('button', i === 0 ? 'push primary' : 'push', a.title);
      btn.dataset.action = a.id;
      btn.addEventListener('click', () => bannerAction(a.id, b));
      row.appendChild(btn);
    });
    body.appendChild(row);
  }
  box.appendChild(body);
  return box;
}

function drawSpeed(s) {
  const c = card('speed');
  for (const [cls, v] of [['upload', s.upload], ['download', s.download]]) {
    const cell = el('div', 'speed-cell ' + cls);
    const label = el('div', 'secondary');
    label.append(el('span', 'legend-dot ' + cls), document.createTextNode(v.label));
    const big = el('div', 'speed-value');
    big.append(el('span', 'big', v.value), el('span', 'unit', v.unit ? ' ' + v.unit : ''));
    cell.append(label, big);
    c.appendChild(cell);
  }
  return c;
}

function drawServer(s) {
  const c = card('server');
  c.appendChild(el('div', 'card-header', s.heading));
  const line = el('div', 'server-name', s.name);
  if (s.autoTag) line.appendChild(el('span', 'tag', s.autoTag));
  c.appendChild(line);
  if (s.note) c.appendChild(el('div', 'note orange', s.note));
  if (s.canSwitch) {
    const d = el('button', 'disclosure', (state.expanded ? '▾ ' : '▸ ') + L('Switch Server'));
    d.addEventListener('click', () => {
      state.expanded = !state.expanded;
      draw();
    });
    c.appendChild(d);
    if (state.expanded)
      for (const r of s.rows) {
        const b = el('button', 'server-choice');
        b.dataset.name = r.name;
        b.disabled = !r.enabled;
        b.append(el('span', 'check', r.current ? '✓' : ''), el('span', 'name', r.name));
        for (const t of M.serverRowTags(r)) b.appendChild(el('span', 'secondary tag', t));
        b.addEventListener('click', () => switchServer(r, s));
        c.appendChild(b);
      }
  }
  return c;
}

function draw() {
  const focused = [...document.querySelectorAll('button:not(:disabled)')].indexOf(document.activeElement);
  const now = Date.now();
  const st = input.status;
  const display = M.panelDisplay(st);
  main.replaceChildren();

  const p = M.protectionCard(st, state, now);
  const pc = card('protection' + (p.disabled ? ' dimmed' : ''));
  const left = el('div', 'protection-text');
  left.appendChild(el('div', 'label', p.label));
  if (p.subtitle) left.appendChild(el('div', 'secondary subtitle', p.subtitle));
  const sw = el('button', 'switch' + (p.on ? ' on' : ''));
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-checked', String(p.on));
  sw.disabled = p.disabled;
  sw.addEventListener('click', () => flipProtection(p.on));
  pc.append(left, sw);
  main.appendChild(pc);

  const b = M.panelBanner(st, state, now);
  if (b) main.appendChild(drawBanner(b));

  const ping = M.pingRow(st);
  const facts = card('facts' + (ping.dimmed ? ' dimmed' : ''));
  const pr = el('div', 'ping-row');
  pr.append(el('span', 'secondary', L('Ping')), el('span', 'ping-dot ' + ping.dot), el('span', 'ping-value', ping.text));
  if (ping.hover) pr.title = ping.hover;
  facts.appendChild(pr);
  main.appendChild(facts);

  main.appendChild(drawSpeed(M.speedCard(input.rate)));

  const server = M.serverCard(input.servers, st, state);
  if (server) main.appendChild(drawServer(server));

  const routing = M.routingCard(input.rules, st);
  const rc = card('routing' + (display === 'off' ? ' dimmed' : ''));
  const rh = el('div', 'row-between');
  rh.append(el('span', 'card-header', routing.title), el('span', 'mode', routing.mode));
  rc.appendChild(rh);
  if (routing.summary) rc.appendChild(el('div', 'secondary summary', routing.summary));
  if (routing.failing) rc.appendChild(el('div', 'red failing', routing.failing));
  main.appendChild(rc);

  const apps = M.appsCard(st, input.apps, now);
  const ac = card('apps' + (apps.dimmed ? ' dimmed' : ''));
  const ah = el('div', 'row-between');
  ah.append(el('span', 'card-header', apps.title), el('span', 'secondary split', apps.split));
  ac.appendChild(ah);
  if (apps.note) ac.appendChild(el('div', 'secondary note', apps.note));
  for (const n of apps.notices) ac.appendChild(el('div', 'orange notice-line', n));
  for (const d of apps.details) {
    const r = el('div', 'row-between bypass');
    r.append(el('span', '', d.name), el('span', 'secondary', d.text));
    ac.appendChild(r);
  }
  if (apps.apps) {
    if (apps.apps.text) ac.appendChild(el('div', 'secondary top-apps-note', apps.apps.text));
    else
      for (const a of apps.apps.rows) {
        const r = el('div', 'row-between top-app');
        const name = el('span', '');
        name.append(el('span', 'route-dot ' + a.path), document.createTextNode(' ' + a.name));
        if (a.hover) r.title = a.hover;
        r.append(name, el('span', 'secondary rate', a.up + ' ' + a.down));
        ac.appendChild(r);
      }
  }
  main.appendChild(ac);

  const fam = M.familyRow(st, input.fleetStatus, input.fleetMembers);
  if (fam) {
    const fc = card('family');
    fc.append(el('div', 'card-header', fam.title), el('div', 'family-text', fam.text));
    if (fam.offline) fc.appendChild(el('div', 'secondary', fam.offline));
    main.appendChild(fc);
  }

  const lc = card('launchers');
  for (const l of M.launchers(st, input.shell)) {
    const btn = el('button', 'launcher', l.title);
    btn.dataset.window = l.key;
    btn.title = l.hover;
    btn.disabled = !l.enabled;
    btn.addEventListener('click', () => launch(l.key));
    lc.appendChild(btn);
  }
  main.appendChild(lc);

  const s = M.settingsRow(input.shell);
  const sc = card('settings');
  const top = el('div', 'row-between');
  const disc = el('button', 'disclosure', (state.settingsOpen ? '▾ ' : '▸ ') + s.title);
  disc.addEventListener('click', () => {
    state.settingsOpen = !state.settingsOpen;
    draw();
  });
  const quit = el('button', 'quit', s.quit);
  quit.appendChild(el('span', 'secondary shortcut', ' ' + s.shortcut));
  quit.addEventListener('click', () => doQuit());
  top.append(disc, quit);
  sc.appendChild(top);
  if (state.settingsOpen) {
    const lang = el('div', 'language');
    lang.appendChild(el('span', 'secondary', s.language));
    for (const c of s.choices) {
      const btn = el('button', 'push lang', c.title);
      btn.disabled = !c.enabled;
      btn.addEventListener('click', () => chooseLanguage(c.value));
      lang.appendChild(btn);
    }
    sc.appendChild(lang);
  }
  main.appendChild(sc);

  if (focused >= 0) {
    const now2 = [...document.querySelectorAll('button:not(:disabled)')];
    if (now2[focused]) now2[focused].focus();
  }
}

function flipProtection(on) {
  return once('protection', async () => {
    state.toggling = true;
    state.failure = '';
    draw();
    try {
      await qv.call('native.setProtection', { on: !on });
    } catch (err) {
      state.failure = actionFailureText(err);
    }
    state.toggling = false;
    await load();
  });
}

function switchServer(row) {
  return once('switch', async () => {
    const q = switchQuestion('idle', row.name, row.host);
    if (!(await confirmSheet(q.title, q.text, q.button))) return;
    state.switchingTo = row.name;
    state.failure = '';
    draw();
    let answer = null;
    try {
      answer = await qv.call('guardian.serversAction', { action: 'switch', name: row.name });
    } catch (err) {
      state.failure = actionFailureText(err);
    }
    state.switchingTo = null;
    await load();
    if (answer) {
      const o = switchOutcome(answer, row.inUse ? 'carrying' : 'idle', row.name, row.host);
      messageSheet(o.title, o.text);
    }
  });
}

function call(key, method, params) {
  return once(key, async () => {
    try {
      await qv.call(method, params);
    } catch (err) {
      fail(err);
    }
  });
}

function launch(key) {
  if (key === 'checks') return call('launch:checks', 'native.openDiagnostics', { page: 'checks' });
  if (key === 'phone') return call('launch:phone', 'native.panelAction', { action: 'phone' });
  return call('launch:' + key, 'native.openWindow', { window: key });
}

function bannerAction(id, banner) {
  if (id === 'reconnect') return call('reconnect', 'native.reconnect', {});
  if (id === 'checks') return launch('checks');
  if (id === 'wifi') return call('wifi', 'native.panelAction', { action: 'wifiSignIn' });
  if (id === 'details')
    return once('details', async () => {
      const open = await messageSheet(banner.title, M.recoveryDetails(input.status, banner), [
        { title: L('Check for Problems'), value: true },
        { title: L('OK'), value: false },
      ]);
      if (open) launch('checks');
    });
}

function doQuit() {
  return call('quit', 'native.quit', {});
}

function chooseLanguage(value) {
  return once('language', async () => {
    try {
      const answer = await qv.call('native.setLanguage', { language: value });
      const lang = answer && answer.language === 'zh-Hans' ? 'zh-Hans' : 'en';
      let table = {};
      if (lang !== 'en') table = await (await fetch('l10n/' + lang + '.json')).json();
      setLanguage(lang, table);
      document.documentElement.lang = lang;
      draw();
    } catch (err) {
      fail(err);
    }
  });
}

function sheetOpen() {
  return !!document.querySelector('dialog.sheet[open]');
}

document.addEventListener('keydown', e => {
  if (M.isQuitKey(e)) {
    e.preventDefault();
    doQuit();
    return;
  }
  if (e.key === 'Escape') {
    if (!sheetOpen()) call('close', 'native.closeWindow', {});
    return;
  }
  if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key) && !sheetOpen()) {
    const controls = [...main.querySelectorAll('button:not(:disabled)')];
    if (!controls.length) return;
    e.preventDefault();
    const i = controls.indexOf(document.activeElement);
    let next;
    if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = controls.length - 1;
    else if (e.key === 'ArrowDown') next = i < 0 ? 0 : (i + 1) % controls.length;
    else next = i < 0 ? controls.length - 1 : (i - 1 + controls.length) % controls.length;
    controls[next].focus();
  }
});

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') loadActiveApps().then(draw);
});

qv.on('status', () => {
  load();
});

draw();
await load();
let tick = 0;
setInterval(async () => {
  if (document.visibilityState !== 'visible') return;
  tick += 1;
  const [rate, shell] = await Promise.all([settle(qv.call('native.networkRate', {})), settle(qv.call('native.panelState', {}))]);
  input.rate = rate;
  input.shell = shell;
  if (tick % (M.PANEL_APPS_SECONDS / M.PANEL_RATE_SECONDS) === 0) await loadActiveApps();
  draw();
}, M.PANEL_RATE_SECONDS * 1000);
markReady(window);

