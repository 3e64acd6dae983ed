// The rules page: builds the cards from the models, wires the buttons and asks the bridge.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';
import { el, openSheet, confirmSheet } from './sheet.js';
import { createOnce, withRiskyRetry, isRiskyDirectRefusal } from './actions.js';
import { actionFailureText, guardianFetchFailureInfo } from './guardian.model.js';
import * as M from './rules.model.js';
import * as S from './sitecheck.model.js';

const qv = await startPage(window);
const once = createOnce();
const main = document.getElementById('main');
const search = document.getElementById('search');
const state = { list: null, status: null, core: null, rows: [], site: null, readError: '', banner: null, pending: [], opened: new Set() };
search.placeholder = L('Type a site to see which way it goes, or search your rules');
const addButton = document.getElementById('add');
addButton.textContent = L('Add Rule…');

function hasCapability(name) {
  return !!state.status && Array.isArray(state.status.capabilities) && state.status.capabilities.includes(name);
}

async function load() {
  const [list, status] = await Promise.allSettled([qv.call('guardian.rules', {}), qv.call('guardian.status', {})]);
  state.status = status.status === 'fulfilled' ? status.value : null;
  if (list.status === 'fulfilled') takeList(list.value);
  else state.readError = guardianFetchFailureInfo(list.reason, false);
  draw();
}

function takeList(list) {
  state.list = list;
  state.readError = '';
  state.core = M.answeringCore(state.status);
  state.rows = M.ruleRows(list, state.status);
  state.pending = M.prunePendingRemovals(state.pending, state.rows);
}

function showBanner(b) {
  state.banner = b;
  draw();
}

function failureBanner(title, err) {
  showBanner({ title, text: actionFailureText(err), failure: true });
}

function reportChange(answer, title, opts) {
  takeList(answer);
  const b = M.changeBanner(answer, title, opts);
  if (b) state.banner = Object.assign({ failure: false }, b);
  draw();
}

function drawBanner() {
  const b = state.banner;
  if (!b) return null;
  const box = el('div', 'card banner' + (b.failure ? ' failure' : ''));
  box.setAttribute('role', b.failure ? 'alert' : 'status');
  box.appendChild(el('span', 'icon', b.reconnect ? '↻' : b.failure ? '✕' : '✓'));
  const body = el('div', 'body');
  body.appendChild(el('div', 'title', b.title));
  if (b.text) body.appendChild(el('div', 'note', b.text));
  const buttons = el('div', 'sheet-buttons');
  const close = () => {
    state.banner = null;
    draw();
  };
  if (b.reconnect) {
    const later = el('button', 'push', L('Later'));
    later.addEventListener('click', close);
    const now = el('button', 'push primary', L('Reconnect Now'));
    now.addEventListener('click', () => {
      qv.call('native.reconnect', {}).catch(() => {});
      close();
    });
    buttons.append(later, now);
  } else {
    const ok = el('button', 'push primary', L('OK'));
    ok.addEventListener('click', close);
    buttons.appendChild(ok);
  }
  body.appendChild(buttons);
  box.appendChild(body);
  return box;
}

function drawSiteCard() {
  const site = S.siteCheckTarget(search.value);
  if (state.site) {
    const card = el('div', 'card site');
    card.appendChild(el('div', 'card-header', L('Where this site goes')));
    if (state.site.error) card.appendChild(el('div', 'site-error', state.site.error));
    else {
      const p = S.siteCheckPresentation(state.site.answer);
      const line = el('div', 'site-line');
      line.append(el('span', 'route-dot ' + p.dot), el('span', 'site-headline', p.headline));
      card.append(line, el('div', 'secondary site-reason', p.reason));
      if (p.suggestion) {
        const b = el('button', 'push suggestion', p.suggestion.button);
        b.addEventListener('click', () => once('site|' + p.suggestion.kind + '|' + p.suggestion.domain, () => suggest(p.suggestion)));
        card.appendChild(b);
      }
    }
    return card;
  }
  if (site) {
    const prompt = el('button', 'card site-prompt', S.siteCheckPrompt(site));
    prompt.addEventListener('click', () => runSiteCheck());
    return prompt;
  }
  return null;
}

function drawRuleRow(row) {
  const r = el('div', 'rule-row' + (row.hits === 0 ? ' unused' : ''));
  r.dataset.kind = row.kind;
  r.dataset.pattern = row.pattern;
  r.appendChild(el('span', 'route-dot ' + (row.kind === 'direct' ? 'direct' : 'tunnel')));
  const mid = el('div', 'rule-main');
  const pat = el('div', 'rule-pattern', row.pattern);
  pat.title = row.pattern;
  mid.appendChild(pat);
  const detail = M.ruleRowDetail(row);
  if (detail) {
    const d = el('div', 'rule-detail' + (detail.red ? ' red' : ''), detail.text);
    if (!detail.red) d.title = detail.text;
    mid.appendChild(d);
  } else if (row.role) mid.appendChild(el('div', 'rule-role', row.role));
  r.appendChild(mid);
  const right = el('div', 'rule-right');
  if (row.removable) {
    const flip = el('button', 'push flip hover-only', M.flipTitle(row.kind));
    flip.title = M.flipHint(row.kind === 'direct' ? 'direct' : 'proxy');
    flip.addEventListener('click', () => flipRule(row));
    const rm = el('button', 'push remove hover-only', '✕');
    rm.addEventListener('click', () => removeRule(row));
    right.append(flip, rm);
    const usage = M.ruleUsageText(row.hits);
    if (usage) right.appendChild(el('span', 'rule-usage secondary', usage));
    const remedy = M.ruleRowRemedy(row);
    if (remedy) {
      const b = el('button', 'push remedy', remedy.title);
      b.addEventListener('click', () => (remedy.action === 'flip' ? flipRule(row) : removeRule(row)));
      right.appendChild(b);
    }
  } else right.appendChild(el('span', 'secondary', row.direction));
  r.appendChild(right);
  return r;
}

function drawRemoved(p) {
  const r = el('div', 'rule-row removed');
  r.dataset.pattern = p.pattern;
  r.appendChild(el('span', 'route-dot none'));
  r.appendChild(el('div', 'rule-main struck', M.removedText(p.pattern)));
  const b = el('button', 'push undo', L('Undo'));
  b.addEventListener('click', () => undo(p));
  r.appendChild(b);
  return r;
}

function draw() {
  const scroll = main.scrollTop;
  main.replaceChildren();
  const banner = drawBanner();
  if (banner) main.appendChild(banner);
  if (state.readError || !state.list) {
    if (state.readError) {
      const n = el('div', 'card notice failure');
      n.append(el('span', 'icon', '⚠'), el('div', 'note', state.readError));
      main.appendChild(n);
    }
    main.scrollTop = scroll;
    return;
  }
  const list = state.list;
  const caveat = M.ruleWindowCaveatNote(list, state.core);
  if (caveat) {
    const n = el('div', 'card notice caveat');
    n.append(el('span', 'icon', 'ⓘ'), el('div', 'note', caveat));
    main.appendChild(n);
  }
  const site = drawSiteCard();
  if (site) main.appendChild(site);
  if (typeof list.global === 'boolean') {
    const card = el('div', 'card mode');
    const head = el('div', 'mode-head');
    head.append(el('span', 'card-header', L('Mode')), el('span', 'mode-name', M.rulesModeTitle(list.global)));
    card.append(head, el('div', 'secondary', M.rulesModeNote(list.global)));
    const split = M.trafficSplit(state.core);
    if (split) {
      const bar = el('div', 'split-bar');
      const t = el('div', 'split-tunnel');
      t.style.width = split.tunnel + '%';
      bar.appendChild(t);
      card.append(bar, el('div', 'secondary split-text', M.trafficSplitText(state.core)));
    }
    main.appendChild(card);
  }
  const q = search.value;
  const entries = M.filterRuleEntries(M.ruleTableEntries(state.rows, state.pending), q);
  const card = el('div', 'card user-rules');
  card.appendChild(el('div', 'card-header', M.userRulesCardTitle(state.rows.length)));
  card.appendChild(el('div', 'secondary', M.userRulesCardNote(list.global)));
  if (!entries.length) card.appendChild(el('div', 'secondary empty', M.emptyRulesText(q)));
  for (const s of M.ruleSections(entries)) {
    if (s.title) card.appendChild(el('div', 'rule-group-title name', s.title));
    for (const e of s.entries) card.appendChild(e.row ? drawRuleRow(e.row) : drawRemoved(e.removed));
  }
  main.appendChild(card);
  const shared = M.sharedRuleSection(list, state.status, q);
  if (shared) {
    const c = el('div', 'card shared');
    c.appendChild(el('div', 'card-header name', shared.title));
    for (const row of shared.rows) c.appendChild(drawRuleRow(row));
    main.appendChild(c);
  }
  const presets = M.ruleGroupRows(list, state.status, q);
  if (presets.length) {
    const c = el('div', 'card presets');
    c.appendChild(el('div', 'card-header', L('Presets')));
    for (const p of presets) {
      const row = el('div', 'preset-row');
      row.dataset.name = p.name;
      const badge = el('span', 'preset-badge', p.letter);
      badge.style.background = p.colour;
      const mid = el('div', 'preset-main');
      mid.append(el('div', 'preset-title', p.title), el('div', 'secondary', p.subtitle));
      const trail = el('span', 'preset-trailing secondary');
      p.trailing.forEach((t, i) => {
        if (i) trail.appendChild(document.createTextNode(' · '));
        trail.appendChild(el('span', t.red ? 'red' : '', t.text));
      });
      const sw = el('button', 'switch' + (p.switchState === 'on' ? ' on' : p.switchState === 'mixed' ? ' mixed' : ''));
      sw.setAttribute('role', 'switch');
      sw.addEventListener('click', e => {
        e.stopPropagation();
        once('group|' + p.name, () => toggleGroup(p));
      });
      row.append(badge, mid, trail, sw);
      row.addEventListener('click', () => {
        if (state.opened.has(p.name)) state.opened.delete(p.name);
        else state.opened.add(p.name);
        draw();
      });
      c.appendChild(row);
      if (state.opened.has(p.name) || String(q).trim()) {
        const doms = el('div', 'preset-domains secondary');
        p.domains.forEach((d, i) => {
          if (i) doms.appendChild(document.createTextNode(', '));
          const s = el('span', d.installed ? '' : 'missing', d.domain);
          if (d.note) s.title = d.note;
          doms.appendChild(s);
        });
        c.appendChild(doms);
      }
    }
    main.appendChild(c);
  }
  main.scrollTop = scroll;
}

function changeRule(params) {
  return qv.call('guardian.changeRule', params);
}

async function runSiteCheck() {
  const site = S.siteCheckTarget(search.value);
  if (!site) return;
  return once('site|check|' + site, async () => {
    if (!hasCapability('explain')) state.site = { error: S.siteCheckUnavailableText() };
    else {
      try {
        state.site = { answer: await qv.call('guardian.explain', { target: site }) };
      } catch (err) {
        state.site = { error: S.siteCheckFailureText(err) };
      }
    }
    draw();
  });
}

async function suggest(s) {
  if (M.validateRulePattern(s.domain)) return openAddRule({ text: s.domain, kind: s.kind });
  try {
    const answer = await changeRule({ action: 'add', kind: s.kind, pattern: M.normalisePattern(s.domain), force: false, app: null });
    reportChange(answer, M.ruleChangeTitle(s.kind, M.normalisePattern(s.domain)));
  } catch (err) {
    if (isRiskyDirectRefusal(err)) return openAddRule({ text: s.domain, kind: s.kind, refused: M.normalisePattern(s.domain) });
    failureBanner(L('Could not add that rule'), err);
  }
}

// The add form; `refused` opens it with the warning and "Add Anyway" for that pattern.
function openAddRule({ text = '', kind = 'direct', refused = null } = {}) {
  const note = L('Direct uses your own network: sites see your real IP. Through tunnel goes via your server: sites see the server\'s IP.');
  const sheet = openSheet(L('Add a Routing Rule'), note);
  sheet.dialog.classList.add('add-rule');
  const field = el('input', 'form-field pattern');
  field.placeholder = '*.example.com';
  field.value = text;
  const choice = el('div', 'segmented kind');
  let chosen = kind;
  const kinds = [['direct', L('Direct')], ['proxy', L('Through tunnel')]];
  const buttonsOf = kinds.map(([k, title]) => {
    const b = el('button', k === chosen ? 'selected' : '', title);
    b.type = 'button';
    b.dataset.kind = k;
    b.addEventListener('click', () => {
      chosen = k;
      for (const x of buttonsOf) x.classList.toggle('selected', x.dataset.kind === k);
    });
    return b;
  });
  choice.append(...buttonsOf);
  const hints = el('ul', 'hints');
  for (const h of M.addFormHints()) hints.appendChild(el('li', '', h));
  sheet.dialog.append(field, choice, hints);
  let lastRefused = refused;
  let busy = false;
  let row;
  const anyway = () => row.querySelector('.anyway');
  const submit = async pressedAnyway => {
    if (busy) return;
    const problem = M.validateRulePattern(field.value);
    if (problem) return sheet.setNote(problem);
    const pattern = M.normalisePattern(field.value);
    busy = true;
    for (const b of row.querySelectorAll('button')) b.disabled = true;
    try {
      const answer = await changeRule({ action: 'add', kind: chosen, pattern, force: M.addForce(pressedAnyway, pattern, lastRefused), app: null });
      sheet.close();
      reportChange(answer, M.ruleChangeTitle(chosen, pattern));
    } catch (err) {
      if (isRiskyDirectRefusal(err)) {
        lastRefused = pattern;
        sheet.setNote(M.riskyWarning());
        anyway().hidden = false;
      } else {
        sheet.close();
        failureBanner(L('Could not add that rule'), err);
      }
    }
    busy = false;
    for (const b of row.querySelectorAll('button')) b.disabled = false;
  };
  row = sheet.buttons([
    { title: L('Cancel'), onClick: () => sheet.close() },
    { title: L('Add Anyway'), onClick: () => submit(true) },
    { title: L('Add'), primary: true, onClick: () => submit(false) },
  ]);
  row.children[1].classList.add('anyway');
  anyway().hidden = !refused;
  if (refused) sheet.setNote(M.riskyWarning());
  sheet.dialog.addEventListener('cancel', e => {
    e.preventDefault();
    sheet.close();
  });
  field.addEventListener('keydown', e => {
    if (e.key === 'Enter') submit(false);
  });
  field.focus();
}

function flipRule(row) {
  return once('flip|' + row.kind + '|' + row.pattern, async () => {
    const to = row.kind === 'direct' ? 'proxy' : 'direct';
    try {
      const answer = await withRiskyRetry(
        async force => {
          await changeRule({ action: 'add', kind: to, pattern: row.pattern, force, app: row.app || null });
          return changeRule({ action: 'remove', kind: row.kind, pattern: row.pattern, force: false, app: null });
        },
        () => confirmSheet(L('Could not switch that rule'), M.riskyWarning(), L('Add Anyway')),
      );
      if (answer === null) return;
      reportChange(answer, M.ruleChangeTitle(to, row.pattern), { flip: true });
    } catch (err) {
      failureBanner(L('Could not switch that rule'), err);
      await load();
    }
  });
}

function removeRule(row) {
  return once('remove|' + row.kind + '|' + row.pattern, async () => {
    const position = state.rows.findIndex(r => r.kind === row.kind && r.pattern === row.pattern);
    try {
      const answer = await changeRule({ action: 'remove', kind: row.kind, pattern: row.pattern, force: false, app: null });
      state.pending = M.addPendingRemoval(state.pending, { kind: row.kind, pattern: row.pattern, position: Math.max(0, position), app: row.app || '' });
      takeList(answer);
      draw();
    } catch (err) {
      failureBanner(L('Could not remove that rule'), err);
    }
  });
}

function undo(p) {
  return once('undo|' + p.kind + '|' + p.pattern, async () => {
    try {
      await changeRule({ action: 'add', kind: p.kind, pattern: p.pattern, force: true, app: p.app || null });
    } catch (err) {
      state.banner = { title: L('Could not restore that rule'), text: actionFailureText(err), failure: true };
    }
    await load();
  });
}

async function toggleGroup(p) {
  const group = (state.list.groups || []).find(g => g.name === p.name) || {};
  const action = M.groupAction(group);
  try {
    const answer = await qv.call('guardian.changeRuleGroup', { action, group: p.name });
    reportChange(answer, M.groupChangeTitle(action, p.title));
  } catch (err) {
    failureBanner(L('Could not change that group'), err);
  }
}

search.addEventListener('input', () => {
  if (!search.value.trim()) state.site = null;
  draw();
});
search.addEventListener('keydown', e => {
  if (e.key === 'Enter') runSiteCheck();
});
addButton.addEventListener('click', () => openAddRule());
qv.on('status', () => {
  load();
});

await load();
const check = new URLSearchParams(location.search).get('check');
if (check) {
  search.value = check;
  await runSiteCheck();
}
markReady(window);
