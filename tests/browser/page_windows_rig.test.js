// The traffic-by-app, diagnostics and devices windows as the real tray opens them, their pages
// answered by the real host and the built Guardian as its own process (a fake Core on its Core
// socket serves the traffic report): the pages say what those answers allow.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withTray } = require('./tray_rig');
const { ORIGIN, until } = require('./ui_origin');

// Menu positions, separators counted.
const ITEM = { apps: 9, checks: 10, devices: 11 };

// How many requests the host recorded from pages at that address, by method (and action).
async function asked(rig, entry, key) {
  const url = `${ORIGIN}/${entry}`;
  return (await rig.messages()).filter(m => m.source === url && (m.params && m.params.action ? m.method + ':' + m.params.action : m.method) === key).length;
}

async function windowPage(rig, item, title, entry) {
  await rig.ok('click ' + item);
  const w = await rig.window(title);
  if (!rig.browser) await rig.attach();
  return rig.page(`${ORIGIN}/${entry}`, w);
}

test('the tray opens the pages, and they say only what the real Guardian answered', async t => {
  const r = await withTray('page-windows', { args: ['--guardian'] }, async rig => {
    // Diagnostics opens with run=1: one doctor request, and the Guardian's report in rank order
    const checks = await windowPage(rig, ITEM.checks, 'Diagnostics', 'checks.html?run=1');
    await checks.waitForSelector('body[data-ready="1"]');
    await until(() => checks.evaluate(() => !document.getElementById('action').disabled), 'the end of the run', 60000);
    assert.strictEqual(await checks.textContent('#action'), 'Run Again', await checks.textContent('#error'));
    assert.match(await checks.textContent('.summary-counts'), /^\d+ failed · \d+ warnings? · \d+ not checked$/);
    const ranks = await checks.$$eval('.check .badge', b => b.map(x => ({ fail: 0, warn: 1, ok: 3 })[x.classList[1]] ?? 2));
    assert.ok(ranks.length > 5, 'the report has rows');
    assert.deepStrictEqual(ranks, [...ranks].sort((a, b) => a - b));
    assert.ok(!(await checks.$$eval('.check-title', t => t.map(x => x.textContent))).some(t => t.includes('_')), 'every name made readable');
    assert.strictEqual(await asked(rig, 'checks.html?run=1', 'guardian.doctor'), 1);
    await checks.click('#tabs button[data-tab="logs"]');
    assert.strictEqual(await checks.textContent('#action'), 'Load Logs');
    assert.strictEqual(await asked(rig, 'checks.html?run=1', 'guardian.logs'), 0, 'a tab switch reads nothing');
    await checks.click('#action');
    await checks.waitForSelector('.log-card');
    // each tail with its lines or why there are none; the Core's log is called qv
    const cards = await checks.$$eval('.log-card', c => c.map(x => [x.querySelector('.card-header').textContent, !!x.querySelector('pre.log, .secondary')]));
    assert.ok(cards.some(([name]) => name === 'qv') && cards.every(([name, body]) => name && body), JSON.stringify(cards));
    assert.strictEqual(await checks.textContent('#action'), 'Export Diagnostics…');
    assert.strictEqual(await asked(rig, 'checks.html?run=1', 'guardian.doctor'), 1, 'nothing ran the checks again');

    // Traffic by App over the fake Core's report, through the Guardian's real route; then the
    // Core stops answering: the third failed poll shows the banner and the last report stays
    await rig.ok('core');
    await rig.ok('apps ' + JSON.stringify({
      subscribed: true, window_seconds: 600,
      report: { groups: [
        { path: 'tunnel', rows: [{ app: 'Browser', conns: 4, bytes_up: 1200, bytes_down: 2500000, dests: ['www.example.co.uk', 'cdn.example.net'], dests_more: 2 }] },
        { path: 'blocked', rows: [{ app: 'Browser', conns: 1, bytes_up: 0, bytes_down: 0 }, { app: 'Tracker', conns: 2, bytes_up: 0, bytes_down: 0 }] },
      ] },
    }));
    const apps = await windowPage(rig, ITEM.apps, 'Traffic by App', 'apps.html');
    await apps.clock.install({ time: new Date('2027-01-04T09:59:59Z') });
    await apps.clock.pauseAt(new Date('2027-01-04T10:00:00Z'));
    await apps.reload();
    await apps.waitForSelector('body[data-ready="1"]');
    const polls = () => asked(rig, 'apps.html', 'guardian.apps');
    // the tray's own load before the reload, and the reloaded page's first poll
    const first = await polls();
    assert.ok(first >= 1);
    const rows = () => apps.$$eval('.app-row', r => r.map(x => [...x.querySelectorAll('td')].map(td => td.textContent).join(' | ')));
    assert.deepStrictEqual(await rows(), ['BBrowserexample.co.uk +3 | 5 | — | — | 1.2 kB | 2.5 MB | ', 'TTracker | 2 | — | — | 0 B | 0 B | ']);
    assert.deepStrictEqual(await apps.$$eval('#filters button', b => b.map(x => x.textContent)), ['All 2', 'Tunnel 1', 'Direct 0', 'Blocked 2']);
    assert.strictEqual(await apps.isHidden('#stale'), true);
    // the Guardian's list of seen apps took both in at the tray's own first load: no longer new
    assert.deepStrictEqual(await apps.$$eval('#verdict li', l => l.map(x => x.textContent)), [
      'Browser — 1 connection blocked', 'Tracker — 2 connections blocked',
    ]);

    await rig.ok('apps');
    for (let i = 1; i <= 3; i++) {
      await apps.clock.runFor(5000);
      await until(async () => (await polls()) === first + i, 'poll ' + (i + 1));
    }
    await apps.waitForSelector('#stale:not([hidden])');
    assert.strictEqual(await apps.textContent('#stale'), 'Not updating — last report shown. qv may be off.');
    assert.strictEqual((await rows()).length, 2, 'the last report stays');
    assert.strictEqual(await asked(rig, 'apps.html', 'guardian.appSockets'), 0, 'protection is not off');
    assert.deepStrictEqual((await rig.messages()).filter(m => m.method === 'guardian.apps').map(m => m.params).slice(-1), [{ window: 'long' }]);

    // Devices on a machine in no one's fleet yet: "Me" with this PC, and the add flow, whose
    // native step the Windows shell does not offer
    const devices = await windowPage(rig, ITEM.devices, 'Devices', 'devices.html');
    await devices.waitForSelector('body[data-ready="1"]');
    assert.deepStrictEqual(await devices.$$eval('.group', g => g.map(x => x.querySelector('.group-name').textContent)), ['Me']);
    assert.deepStrictEqual(await devices.$$eval('.device', d => d.map(x => x.querySelector('.device-name').textContent + ' | ' + x.querySelector('.device-line').textContent)), ['This PC Windows | In use']);
    assert.strictEqual(await asked(rig, 'devices.html', 'guardian.fleet:members'), 0, 'no fleet, no members asked');
    await devices.click('button.add-device');
    await devices.click('dialog.sheet button:text-is("Make a Code")');
    // A selector, not a function: the page's policy forbids the evaluated text a function's polling needs.
    await devices.waitForSelector('dialog.sheet .sheet-note:text-is("native.deviceAdd")');
    assert.strictEqual(await asked(rig, 'devices.html', 'native.deviceAdd'), 1);

    // send to admin, navigated to in a window as no menu item does: no admin to send to
    await devices.goto(`${ORIGIN}/send-to-admin.html`);
    await devices.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await devices.textContent('#head'), "This PC is not in anyone's qv, so there is no admin to send to.");
    assert.strictEqual(await devices.isHidden('#form'), true);
    assert.strictEqual(await asked(rig, 'send-to-admin.html', 'guardian.apps'), 0);
  });
  if (r && r.skip) t.skip(r.skip);
});
