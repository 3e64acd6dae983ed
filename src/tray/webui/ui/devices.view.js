// The Devices window: people and their devices, the add flow with its code screen and join wait.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';
import { createOnce } from './actions.js';
import { el, openSheet, confirmSheet, messageSheet, popupMenu } from './sheet.js';
import { actionFailureText } from './guardian.model.js';
import * as M from './devices.model.js';

const qv = await startPage(window);
const once = createOnce();
let snapshot = null;
let loadSeq = 0;
const nowS = () => Math.floor(Date.now() / 1000);

// Every load is numbered; only the newest one publishes what it read.
async function load() {
  const seq = ++loadSeq;
  let next;
  try {
    const [status, fleet] = await Promise.all([qv.call('guardian.status', {}), qv.call('guardian.fleet', { action: 'status' })]);
    let members = null;
    let reports = null;
    if (fleet && fleet.initialized === true)
      [members, reports] = await Promise.all([
        qv.call('guardian.fleet', { action: 'members' }),
        qv.call('guardian.fleet', { action: 'reports' }).catch(() => null),
      ]);
    next = { caps: Array.isArray(status && status.capabilities) ? status.capabilities : [], fleet: fleet || {}, members, reports };
  } catch (err) {
    next = { error: actionFailureText(err) };
  }
  if (seq !== loadSeq) return;
  snapshot = next;
  draw();
}

function button(title, onClick, cls = 'push') {
  const b = el('button', cls, title);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function drawMember(content, s) {
  const m = M.memberCard(s.fleet, nowS());
  const c = el('div', 'card member');
  c.appendChild(el('div', 'card-header', m.title));
  c.appendChild(el('div', '', m.text));
  c.appendChild(el('div', 'secondary update-line', m.update));
  if (m.problem) c.appendChild(el('div', 'device-problem', m.problem));
  const b = button(L('Check for Updates Now'), () =>
    once('update', async () => {
      b.disabled = true;
      b.textContent = L('Checking…');
      await qv.call('guardian.fleet', { action: 'status', refresh: true }).catch(() => {});
      await load();
    }),
  );
  c.appendChild(b);
  content.appendChild(c);
}

function deviceEl(row, group) {
  const d = el('div', 'device ' + row.kind + (row.removed ? ' removed' : ''));
  d.dataset.id = row.id;
  d.appendChild(el('span', 'dot ' + row.dot));
  const body = el('div', 'device-body');
  const name = el('div', 'device-name', row.name);
  if (row.platform) name.appendChild(el('span', 'secondary device-platform', ' ' + row.platform));
  body.appendChild(name);
  body.appendChild(el('div', 'secondary device-line', row.line));
  if (row.problem) body.appendChild(el('div', 'device-problem', row.problem));
  d.appendChild(body);
  const actions = el('div', 'device-actions');
  if (row.actions.includes('rename')) actions.appendChild(button(L('Rename…'), () => renameDevice(group, row)));
  if (row.actions.includes('remove')) actions.appendChild(button(L('Remove This Device…'), () => removeDevice(group, row.id, row.name)));
  if (row.actions.includes('cancel')) actions.appendChild(button(L('Cancel This Code…'), () => removeDevice(group, row.id, row.name)));
  d.appendChild(actions);
  return d;
}

function groupEl(g) {
  const c = el('div', 'card group');
  c.dataset.person = g.person;
  const head = el('div', 'group-head');
  head.appendChild(el('span', 'group-name', g.title));
  head.appendChild(el('span', 'secondary group-summary', g.summary));
  if (g.menu.length) {
    const edit = button('⋯', e => popupMenu(g.menu.map(m => ({ title: m.title, onClick: () => groupAction(g, m.key) })), { anchor: e.currentTarget }));
    edit.title = L('Edit…');
    head.appendChild(edit);
  }
  c.appendChild(head);
  for (const h of g.hints) c.appendChild(el('div', 'hints', h));
  if (g.retry) c.appendChild(button(L('Remove Again'), () => removeAgain(g)));
  for (const r of g.rows) c.appendChild(deviceEl(r, g));
  return c;
}

function draw() {
  const content = document.getElementById('content');
  content.replaceChildren();
  const s = snapshot;
  if (!s) return;
  if (s.error) {
    content.appendChild(el('div', 'card error', s.error));
    return;
  }
  const r = M.role(s.caps, s.fleet);
  if (r === 'member') {
    drawMember(content, s);
    return;
  }
  for (const g of M.groups(r, s.members, nowS())) content.appendChild(groupEl(g));
  if (M.canAddDevice(r)) content.appendChild(button('＋ ' + L('Add a Device…'), addDevice, 'push add-device'));
  for (const h of M.serverHints(r, s.members, s.fleet)) {
    const c = el('div', 'card server-hint');
    c.appendChild(el('div', '', h.text));
    if (h.repair) {
      const b = button(L('Repair Servers'), () =>
        once('repair', async () => {
          b.disabled = true;
          b.textContent = L('Repairing…');
          let res;
          try {
            res = await qv.call('native.serversRepair', {});
          } catch (err) {
            res = { ok: false, stderr: actionFailureText(err) };
          }
          if (!res || res.ok !== true) await messageSheet(L('Some servers could not be repaired'), M.repairFailureText(res));
          await load();
        }),
      );
      c.appendChild(b);
    }
    content.appendChild(c);
  }
  const who = M.whoIsMe(r, s.members);
  if (who) {
    const c = el('div', 'card who');
    c.appendChild(el('div', '', who.hint));
    const select = el('select');
    for (const p of who.people) {
      const o = el('option', '', p);
      o.value = p;
      select.appendChild(o);
    }
    c.appendChild(select);
    c.appendChild(button(who.button, () =>
      once('self', async () => {
        try {
          await qv.call('guardian.fleet', { action: 'self', name: select.value });
        } catch (err) {
          await messageSheet(L('Could not save that'), actionFailureText(err));
        }
        await load();
      }),
    ));
    content.appendChild(c);
  }
  const rep = M.reportsCard(s.reports);
  if (rep) {
    const c = el('div', 'card reports');
    c.appendChild(el('div', 'card-header', rep.title));
    c.appendChild(el('div', '', rep.count));
    c.appendChild(button(rep.button, () => qv.call('native.openReports', {}).catch(() => {})));
    content.appendChild(c);
  }
}

function renameDevice(g, row) {
  once('rename:' + row.id, () => new Promise(resolve => {
    const sheet = openSheet(L('Rename {0}', row.name), '');
    const input = el('input');
    input.value = row.name;
    sheet.dialog.appendChild(input);
    const finish = () => {
      sheet.close();
      resolve();
    };
    const submit = async () => {
      const name = input.value.trim();
      if (!name || name === row.name) return finish();
      try {
        await qv.call('guardian.fleet', { action: 'device_rename', name: g.person, device: row.id, device_name: name });
      } catch (err) {
        sheet.setNote(actionFailureText(err));
        return;
      }
      finish();
      load();
    };
    input.addEventListener('keydown', e => {
      if (e.key === 'Enter') submit();
    });
    sheet.dialog.addEventListener('close', () => resolve());
    sheet.buttons([{ title: L('Cancel'), onClick: finish }, { title: L('Rename'), primary: true, onClick: submit }]);
    input.focus();
  }));
}

async function runRemoval(method, params, person) {
  let res;
  try {
    res = await qv.call(method, params);
  } catch (err) {
    res = M.failedCall(actionFailureText(err));
  }
  return M.removalOutcome(res, person);
}

function removeDevice(g, id, name) {
  return once('remove:' + id, async () => {
    const shown = id === 'shared' ? L('the shared key') : name;
    const c = M.removeConfirm(g.isMe, g.title, shown);
    if (!(await confirmSheet(c.title, c.text, c.button))) return;
    const o = await runRemoval('native.deviceRemove', { person: g.person, device: id }, false);
    await messageSheet(o.title, o.text);
    await load();
  });
}

function groupAction(g, key) {
  if (key === 'retire') return removeDevice(g, 'shared', '');
  if (key === 'removePerson') return removePerson(g);
}

function removePerson(g) {
  return once('person:' + g.person, async () => {
    const c = M.removePersonConfirm(g.person);
    if (!(await confirmSheet(c.title, c.text, c.button))) return;
    const o = await runRemoval('native.personRemove', { person: g.person }, true);
    await messageSheet(o.title, o.text);
    await load();
  });
}

function removeAgain(g) {
  return once('again:' + g.person, async () => {
    let o;
    if (g.revoked) o = await runRemoval('native.personRemove', { person: g.person }, true);
    else
      for (const id of g.unfinished) {
        o = await runRemoval('native.deviceRemove', { person: g.person, device: id }, false);
        if (!o.done) break;
      }
    if (o) await messageSheet(o.title, o.text);
    await load();
  });
}

function addDevice() {
  once('add', () => new Promise(resolve => {
    const s = snapshot;
    const people = (s.members && Array.isArray(s.members.member_views) ? s.members.member_views : []).filter(v => v.self !== true && v.revoked !== true).map(v => v.name);
    const sheet = openSheet(L('Add a Device'), L('Each device gets its own key, so you can remove one without touching the others.'));
    let closed = false;
    sheet.dialog.addEventListener('close', () => {
      closed = true;
      resolve();
    });
    const fields = el('div', 'add-fields');
    let choice = null;
    let someone = null;
    if (people.length) {
      choice = el('select', 'person-choice');
      const opts = [['', L('Me')], ...people.map(p => [p, p]), ['\u0000new', L('Someone new…')]];
      for (const [v, t] of opts) {
        const o = el('option', '', t);
        o.value = v;
        choice.appendChild(o);
      }
      someone = el('input', 'someone');
      someone.placeholder = L('Their name');
      someone.hidden = true;
      choice.addEventListener('change', () => { someone.hidden = choice.value !== '\u0000new'; });
      fields.append(choice, someone);
    }
    const deviceName = el('input', 'device-name-field');
    deviceName.placeholder = L('Device name (optional), like Work Laptop');
    fields.appendChild(deviceName);
    const logins = el('div', 'logins');
    fields.appendChild(logins);
    sheet.dialog.appendChild(fields);
    const loginFields = new Map();
    let busy = false;
    const make = async () => {
      if (busy) return;
      let person = '';
      if (choice && choice.value === '\u0000new') {
        person = someone.value.trim();
        if (!person) return sheet.setNote(L('Enter their name first.'));
      } else if (choice) person = choice.value;
      const ssh = {};
      for (const [server, input] of loginFields) if (input.value.trim()) ssh[server] = input.value.trim();
      busy = true;
      sheet.setNote(L('Setting things up… The first time can take a minute: qv logs in to your servers once.'));
      let answer;
      try {
        answer = M.addAnswer(await qv.call('native.deviceAdd', M.addParams(deviceName.value, ssh, person)));
      } catch (err) {
        answer = { note: M.addFailureText(actionFailureText(err)) };
      }
      busy = false;
      if (closed) {
        if (answer.device) load();
        return;
      }
      if (answer.needsSSH) {
        sheet.setNote(answer.note);
        for (const server of answer.needsSSH) {
          if (loginFields.has(server)) continue;
          const input = el('input', 'login');
          input.dataset.server = server;
          input.placeholder = L('How to log in to {0}, like root@203.0.113.7', server);
          loginFields.set(server, input);
          logins.appendChild(input);
        }
        const empty = [...loginFields.values()].find(i => !i.value.trim());
        if (empty) empty.focus();
        return;
      }
      if (answer.note) return sheet.setNote(answer.note);
      sheet.close();
      codeScreen(answer, person || answer.member);
    };
    sheet.buttons([{ title: L('Cancel'), onClick: () => sheet.close() }, { title: L('Make a Code'), primary: true, onClick: make }]);
  }));
}

// The join code lives only in this sheet and is never stored.
function codeScreen(made, person) {
  const t = M.codeScreenTexts(person || L('Me'));
  const sheet = openSheet(t.title, '');
  let open = true;
  let timer = null;
  const opened = Date.now();
  const steps = el('ol');
  const one = el('li', '', t.step1);
  one.appendChild(button(t.phoneButton, async () => {
    let uri = null;
    try {
      uri = await qv.call('native.qr', { text: M.PHONE_CLIENT_LINK });
    } catch {
      uri = null;
    }
    const qr = openSheet(t.phoneTitle, uri ? '' : L('Could not show the code. Try again.'));
    if (uri) {
      const img = document.createElement('img');
      img.src = uri;
      img.alt = '';
      qr.dialog.appendChild(img);
    }
    qr.buttons([{ title: L('Done'), primary: true, onClick: () => qr.close() }]);
  }));
  steps.append(one, el('li', '', t.step2), el('li', '', t.step3));
  sheet.dialog.appendChild(steps);
  const box = el('div', 'code-box');
  const cover = button(t.cover, async () => {
    try {
      const uri = await qv.call('native.qr', { text: made.code });
      const img = document.createElement('img');
      img.src = uri;
      img.alt = '';
      box.replaceChildren(img);
    } catch {
      sheet.setNote(L('Could not show the code. Try again.'));
    }
  }, 'push code-cover');
  box.appendChild(cover);
  sheet.dialog.appendChild(box);
  sheet.dialog.appendChild(el('div', 'secondary', t.hint));
  const wait = el('div', 'join-wait', t.waiting);
  sheet.dialog.appendChild(wait);
  const stop = () => {
    open = false;
    if (timer) clearTimeout(timer);
    timer = null;
  };
  sheet.dialog.addEventListener('close', stop);
  const ask = async () => {
    timer = null;
    if (!open) return;
    if (Date.now() - opened > M.JOIN_GIVE_UP_MS) {
      wait.textContent = L('Not seen yet. It shows up in the list once it joins.');
      return;
    }
    let members = null;
    try {
      members = await qv.call('guardian.fleet', { action: 'members', refresh: true });
    } catch {
      members = null;
    }
    if (!open) return;
    if (M.joined(members, made.device)) {
      wait.textContent = L('Joined.');
      load();
      return;
    }
    timer = setTimeout(ask, M.JOIN_EVERY_MS);
  };
  timer = setTimeout(ask, M.JOIN_EVERY_MS);
  sheet.buttons([
    {
      title: t.copy,
      onClick: async () => {
        const c = M.copyConfirm(person || L('Me'));
        if (!(await confirmSheet(c.title, c.text, c.button))) return;
        try {
          await navigator.clipboard.writeText(M.joinCommand(made.code));
          sheet.setNote(L('Code copied.'));
        } catch {
          sheet.setNote(L('Could not copy the code. Try again.'));
        }
      },
    },
    { title: t.done, primary: true, onClick: () => { stop(); sheet.close(); load(); } },
  ]);
}

qv.on('status', () => load());
await load();
markReady(window);
