// The servers page: builds the card from the model, wires the buttons and asks the bridge.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';
import { el, openSheet, confirmSheet, messageSheet, popupMenu } from './sheet.js';
import { createOnce } from './actions.js';
import { actionFailureText } from './guardian.model.js';
import * as M from './servers.model.js';

const qv = await startPage(window);
const once = createOnce();
const main = document.getElementById('main');
const state = { list: null, status: null, testing: false, switchingTo: null, readError: '', banner: null };

async function load() {
  const [list, status] = await Promise.allSettled([qv.call('guardian.servers', {}), qv.call('guardian.status', {})]);
  if (status.status === 'fulfilled') state.status = status.value;
  if (list.status === 'fulfilled') {
    state.list = list.value;
    state.readError = '';
  } else state.readError = actionFailureText(list.reason);
  draw();
}

function showBanner(title, text, failure) {
  state.banner = { title, text, failure };
  draw();
}

function drawBanner() {
  const b = state.banner;
  if (!b) return null;
  const box = el('div', 'card banner' + (b.failure ? ' failure' : ''));
  box.setAttribute('role', b.failure ? 'alert' : 'status');
  box.appendChild(el('span', 'icon', b.failure ? '✕' : '✓'));
  const body = el('div', 'body');
  body.appendChild(el('div', 'title', b.title));
  if (b.text) body.appendChild(el('div', 'note', b.text));
  const buttons = el('div', 'sheet-buttons');
  const close = () => {
    state.banner = null;
    draw();
  };
  const ok = el('button', 'push primary', L('OK'));
  ok.addEventListener('click', close);
  buttons.appendChild(ok);
  body.appendChild(buttons);
  box.appendChild(body);
  return box;
}

function drawRow(row) {
  const r = el('div', 'server-row');
  r.dataset.name = row.name;
  const dot = el('span', 'server-dot' + (row.dot ? ' ' + row.dot : ''));
  if (row.dotTitle) dot.title = row.dotTitle;
  r.appendChild(dot);
  const mid = el('div', 'server-main');
  const label = el('div', 'server-label', row.label);
  label.title = row.address;
  if (row.badge) label.appendChild(el('span', 'server-badge', row.badge));
  mid.appendChild(label);
  for (const n of row.notes) mid.appendChild(el('div', 'server-note' + (n.tone === 'orange' ? ' orange' : ''), n.text));
  r.appendChild(mid);
  if (row.reading && row.reading.text) {
    const reading = el('span', 'server-reading' + (row.reading.tone === 'red' ? ' red' : ''), row.reading.text);
    if (row.reading.detail) reading.title = row.reading.detail;
    r.appendChild(reading);
  }
  if (row.button) {
    const b = el('button', 'push use', row.button);
    b.disabled = !row.buttonEnabled;
    b.addEventListener('click', () => confirmAndSwitch(row));
    r.appendChild(b);
  }
  const items = M.editMenuItems(state.status, row);
  if (items.length) {
    const edit = el('button', 'server-edit', '⋯');
    edit.title = L('Edit…');
    edit.addEventListener('click', () =>
      popupMenu(
        items.map(i => ({ title: i.title, enabled: i.enabled, onClick: () => editAction(i.id, row) })),
        { anchor: edit },
      ),
    );
    r.appendChild(edit);
  }
  return r;
}

function draw() {
  const scroll = main.scrollTop;
  main.replaceChildren();
  const banner = drawBanner();
  if (banner) main.appendChild(banner);
  if (state.readError) {
    const n = el('div', 'card notice failure');
    n.appendChild(el('span', 'icon', '⚠'));
    n.appendChild(el('div', 'note', state.readError));
    main.appendChild(n);
  }
  if (state.list) {
    const { sections, empty } = M.serverListSections(state.list, state.status, state);
    for (const [i, s] of sections.entries()) {
      const card = el('div', 'card servers');
      if (s.title) card.appendChild(el('div', 'card-header name', s.title));
      else if (i === 0) card.appendChild(el('div', 'card-header', L('Servers')));
      for (const row of s.rows) card.appendChild(drawRow(row));
      if (i === 0) {
        if (empty) card.appendChild(el('div', 'server-note', empty));
        const add = el('a', 'add-server', '＋ ' + L('Add Server…'));
        add.href = '#';
        add.addEventListener('click', e => {
          e.preventDefault();
          popupMenu(
            [
              { title: L('Add an Existing Server…'), onClick: () => once('add', addExisting) },
              { title: L('Set Up a New Server…'), onClick: () => qv.call('native.openDeploy', {}).catch(() => {}) },
            ],
            { anchor: add },
          );
        });
        card.appendChild(add);
      }
      main.appendChild(card);
    }
    const auto = M.autoSwitchRow(state.list, state.status);
    if (auto) {
      const card = el('div', 'card auto');
      const top = el('div', 'auto-row');
      top.appendChild(el('span', '', auto.title));
      const sw = el('button', 'switch' + (auto.on ? ' on' : ''));
      sw.setAttribute('role', 'switch');
      sw.setAttribute('aria-checked', String(auto.on));
      sw.disabled = !auto.enabled;
      sw.addEventListener('click', () => once('auto', () => toggleAuto(!auto.on)));
      top.appendChild(sw);
      card.appendChild(top);
      card.appendChild(el('div', 'server-note', auto.note));
      main.appendChild(card);
    }
  }
  main.scrollTop = scroll;
}

// The Guardian may have been replaced since the page drew, so the capability is asked again.
async function editAllowed(failureTitle) {
  try {
    state.status = await qv.call('guardian.status', {});
  } catch {
    // the status drawn last still decides
  }
  if (M.hasCapability(state.status, 'servers_edit')) return true;
  showBanner(failureTitle, M.editRefusalText(), true);
  return false;
}

function entryOf(row) {
  return ((state.list && state.list.servers) || []).find(s => s.name === row.name) || null;
}

async function probe() {
  state.testing = true;
  draw();
  try {
    state.list = await qv.call('guardian.serversAction', { action: 'probe' });
  } catch {
    // a test that could not run keeps the readings it had and says nothing
  }
  state.testing = false;
  draw();
}

// Runs a switch and returns its answer, or null when it failed (its banner shown).
async function runSwitch(name) {
  state.switchingTo = name;
  draw();
  let answer = null;
  try {
    answer = await qv.call('guardian.serversAction', { action: 'switch', name });
  } catch (err) {
    showBanner(L('Could not switch server'), actionFailureText(err), true);
  }
  state.switchingTo = null;
  await load();
  return answer;
}

function confirmAndSwitch(row) {
  if (state.switchingTo != null) return;
  return once('switch', async () => {
    const q = M.switchQuestion(row.traffic, row.name, row.host);
    if (!(await confirmSheet(q.title, q.text, q.button))) return;
    const answer = await runSwitch(row.name);
    if (!answer) return;
    const o = M.switchOutcome(answer, row.traffic, row.name, row.host);
    messageSheet(o.title, o.text);
  });
}

// The link form shared by add and replace; resolves when it closes.
function linkForm({ title, hint, button, replace, notice, submit }) {
  return new Promise(resolve => {
    const clearUdp = replace && M.hasCapability(state.status, 'servers_clear_udp');
    const note = notice ? hint + '\n\n' + notice : hint;
    const sheet = openSheet(title, note);
    const link = el('input', 'form-field link');
    link.placeholder = 'qv://...';
    const udp = el('input', 'form-field udp');
    udp.placeholder = L('UDP link (optional)');
    const udpHint = replace
      ? clearUdp
        ? L('Optional. Leave it empty to keep the UDP link this server already has, or tick the box below to remove it.')
        : L('Optional. Leave it empty to keep the UDP link this server already has — this version of qv cannot clear one.')
      : L('Optional. A second link for UDP/QUIC traffic, if your server has one.');
    sheet.dialog.append(link, udp, el('div', 'form-hint', udpHint));
    let box = null;
    if (clearUdp) {
      const label = el('label', 'form-hint');
      box = el('input', 'clear-udp');
      box.type = 'checkbox';
      label.append(box, document.createTextNode(' ' + L('Remove this server\'s UDP link')));
      sheet.dialog.appendChild(label);
    }
    let name = null;
    if (!replace) {
      sheet.dialog.appendChild(el('div', 'form-hint', L("Leave it empty to name it after the server's address.")));
      name = el('input', 'form-field name');
      name.placeholder = L('e.g. tokyo');
      sheet.dialog.appendChild(name);
    }
    let row;
    let busy = false;
    const finish = () => {
      sheet.close();
      resolve();
    };
    const go = async () => {
      if (busy) return;
      const problem = M.validateServerLinkDraft(link.value, udp.value, box && box.checked);
      if (problem) {
        sheet.setNote(problem.text + '\n\n' + hint);
        (problem.field === 'udp' ? udp : link).focus();
        return;
      }
      busy = true;
      for (const b of row.querySelectorAll('button')) b.disabled = true;
      const keep = await submit({ link: link.value.trim(), udp: udp.value.trim(), name: name ? name.value.trim() : '', clear: !!(box && box.checked) }, sheet);
      for (const b of row.querySelectorAll('button')) b.disabled = false;
      busy = false;
      if (!keep) finish();
    };
    row = sheet.buttons([
      { title: L('Cancel'), onClick: finish },
      { title: button, primary: true, onClick: go },
    ]);
    sheet.dialog.addEventListener('cancel', e => {
      e.preventDefault();
      finish();
    });
    for (const f of sheet.dialog.querySelectorAll('input')) f.addEventListener('keydown', e => e.key === 'Enter' && go());
    qv.call('native.clipboardLink', {}).then(
      v => {
        if (typeof v === 'string' && !link.value) link.value = v;
      },
      () => {},
    );
    link.focus();
  });
}

function addExisting() {
  return linkForm({
    title: L('Add Server'),
    hint: L('Paste the qv link for the new server. It will be added to your list and used right away.'),
    button: L('Add and Switch'),
    replace: false,
    submit: async ({ link, udp, name }, sheet) => {
      const params = { action: 'add', link };
      if (udp) params.udp = udp;
      if (name) params.name = name;
      let added;
      try {
        added = await qv.call('guardian.serversAction', params);
      } catch (err) {
        sheet.close();
        showBanner(L('Could not add that server'), M.addFailureMessage(err.code) || actionFailureText(err), true);
        return false;
      }
      sheet.close();
      state.list = added;
      draw();
      const target = (added && added.added) || name;
      const answer = await runSwitch(target);
      const o = M.addOutcome(added, target, answer, !answer);
      messageSheet(o.title, o.text);
      return false;
    },
  });
}

function editAction(id, row) {
  if (id === 'rename') return once('rename:' + row.name, () => renameServer(row));
  if (id === 'replace') return once('replace:' + row.name, () => replaceLink(row));
  if (id === 'remove') return once('remove:' + row.name, () => confirmAndRemove(row));
}

async function replaceLink(row) {
  if (!(await editAllowed(L('Could not replace that link')))) return;
  const notice = M.fleetChangeNotice(entryOf(row), state.list);
  const clearable = M.hasCapability(state.status, 'servers_clear_udp');
  return linkForm({
    title: L('Replace Link'),
    hint: L('Paste the new qv link for {0}. Nothing else about this server changes, and your exit stays where it is.', row.name),
    button: L('Replace'),
    replace: true,
    notice,
    submit: async ({ link, udp, clear }, sheet) => {
      const params = { action: 'replace', name: row.name, link };
      if (udp) params.udp = udp;
      if (clearable) params.clear_udp = clear;
      try {
        state.list = await qv.call('guardian.serversAction', params);
      } catch (err) {
        sheet.close();
        showBanner(L('Could not replace that link'), M.serverEditFailureMessage(err.code) || actionFailureText(err), true);
        return false;
      }
      sheet.close();
      draw();
      const o = M.replaceOutcome(state.list, row.name);
      if (o.reconnect) {
        messageSheet(o.title, o.text, [
          { title: L('Reconnect Now'), value: true },
          { title: L('Later'), value: false },
        ]).then(now => now && qv.call('native.reconnect', {}).catch(() => {}));
      } else messageSheet(o.title, o.text);
      return false;
    },
  });
}

async function renameServer(row) {
  if (!(await editAllowed(L('Could not rename that server')))) return;
  const notice = M.fleetChangeNotice(entryOf(row), state.list);
  const hint = L('Only the name changes. Your exit stays where it is.') + (notice ? '\n\n' + notice : '');
  await new Promise(resolve => {
    const sheet = openSheet(L('Rename {0}', row.name), hint);
    const field = el('input', 'form-field name');
    field.value = row.name;
    sheet.dialog.appendChild(field);
    const finish = () => {
      sheet.close();
      resolve();
    };
    let buttons;
    let busy = false;
    const go = async () => {
      if (busy) return;
      const problem = M.validateServerNameDraft(field.value);
      if (problem) return sheet.setNote(problem + '\n\n' + hint);
      const next = field.value.trim();
      if (next === row.name) return finish();
      busy = true;
      for (const b of buttons.querySelectorAll('button')) b.disabled = true;
      try {
        state.list = await qv.call('guardian.serversAction', { action: 'rename', name: row.name, new_name: next });
        finish();
        draw();
      } catch (err) {
        if (err.code === 'servers_name_exists' || err.code === 'servers_bad_name') sheet.setNote(M.serverEditFailureMessage(err.code));
        else {
          finish();
          showBanner(L('Could not rename that server'), M.serverEditFailureMessage(err.code) || actionFailureText(err), true);
        }
      }
      busy = false;
      for (const b of buttons.querySelectorAll('button')) b.disabled = false;
    };
    buttons = sheet.buttons([
      { title: L('Cancel'), onClick: finish },
      { title: L('Rename'), primary: true, onClick: go },
    ]);
    sheet.dialog.addEventListener('cancel', e => {
      e.preventDefault();
      finish();
    });
    field.addEventListener('keydown', e => e.key === 'Enter' && go());
    field.select();
  });
}

async function confirmAndRemove(row) {
  if (!(await editAllowed(L('Could not remove that server')))) return;
  const q = M.removeQuestion(row.traffic, row.name, row.host, M.fleetChangeNotice(entryOf(row), state.list));
  if (!(await confirmSheet(q.title, q.text, q.button))) return;
  try {
    state.list = await qv.call('guardian.serversAction', { action: 'remove', name: row.name });
    draw();
  } catch (err) {
    showBanner(L('Could not remove that server'), M.serverEditFailureMessage(err.code) || actionFailureText(err), true);
  }
}

async function toggleAuto(enabled) {
  if (enabled) {
    const q = M.autoSwitchQuestion();
    if (!(await confirmSheet(q.title, q.text, q.button))) return;
  }
  try {
    state.list = await qv.call('guardian.serversAction', { action: 'auto_switch', enabled });
    draw();
  } catch (err) {
    showBanner(L('Could not change automatic server switching'), actionFailureText(err), true);
  }
}

qv.on('status', () => {
  load();
});

await load();
if (M.shouldProbeAtOpen(state.list)) await once('probe', probe);
markReady(window);
