// The traffic-by-app, diagnostics and devices windows as the real tray opens them, their pages
// answered by the real host and the Guardian's real routes (no Core runs, and this build's
// Guardian has no fleet yet): what the pages say is what those answers allow.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { ORIGIN, until, withTray } = require('./tray_rig');

// Menu positions, separators counted.
const ITEM = { apps: 9, checks: 10, devices: 11 };

// Every request the page sends, counted as the bridge hands it to the web view (whose own
// object is frozen, as the runtime's is).
function countMessages() {
  window.posted = [];
  let bridge;
  Object.defineProperty(window, 'qv', {
    configurable: true,
    get: () => bridge,
    set: b => {
      const call = b.call.bind(b);
      b.call = (method, params) => {
        window.posted.push(params && params.action ? method + ':' + params.action : method);
        return call(method, params);
      };
      bridge = b;
    },
  });
}
const posted = (page, key) => page.evaluate(k => window.posted.filter(p => p === k).length, key);

async function windowPage(rig, item, title, entry) {
  await rig.ok('click ' + item);
  await rig.window(title);
  if (!rig.browser) await rig.attach();
  return rig.page(`${ORIGIN}/${entry}`);
}

test('the tray opens the pages, and they say only what the real Guardian answered', async t => {
  const r = await withTray('page-windows', {}, async rig => {
    // Diagnostics opens with run=1: one doctor request, whose refusal shows as the run's error
    const checks = await windowPage(rig, ITEM.checks, 'Diagnostics', 'checks.html?run=1');
    await checks.addInitScript(countMessages);
    await checks.reload();
    await checks.waitForSelector('body[data-ready="1"]');
    await until(() => checks.evaluate(() => document.getElementById('action').textContent === 'Check Now' && !document.getElementById('action').disabled), 'the end of the run');
    assert.match(await checks.textContent('#error'), /^!qv could not run its checks: .+/);
    assert.strictEqual(await posted(checks, 'guardian.doctor'), 1);
    await checks.click('#tabs button[data-tab="logs"]');
    assert.strictEqual(await checks.textContent('#action'), 'Load Logs');
    assert.strictEqual(await posted(checks, 'guardian.logs'), 0, 'a tab switch reads nothing');

    // Traffic by App: no Core answers, so every poll fails; the third failure shows the banner
    const apps = await windowPage(rig, ITEM.apps, 'Traffic by App', 'apps.html');
    await apps.addInitScript(countMessages);
    await apps.clock.install({ time: new Date('2027-01-04T09:59:59Z') });
    await apps.clock.pauseAt(new Date('2027-01-04T10:00:00Z'));
    await apps.reload();
    await apps.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await posted(apps, 'guardian.apps'), 1);
    assert.strictEqual(await apps.isHidden('#stale'), true);
    for (let i = 2; i <= 3; i++) {
      await apps.clock.runFor(5000);
      await until(async () => (await posted(apps, 'guardian.apps')) === i, 'poll ' + i);
    }
    await apps.waitForSelector('#stale:not([hidden])');
    assert.strictEqual(await apps.textContent('#stale'), 'Not updating — last report shown. qv may be off.');
    // nothing was counted, and an unanswering Core is never taken as all normal
    assert.strictEqual(await apps.textContent('#table'), 'qv is off, so nothing is being counted.');
    assert.deepStrictEqual(await apps.$$eval('#verdict .card-header', h => h.map(x => x.textContent)), ["Can't say yet"]);
    assert.strictEqual(await posted(apps, 'guardian.appSockets'), 0, 'protection is not off');

    // Devices: the fleet route is not in this build, so the page shows that failure alone
    const devices = await windowPage(rig, ITEM.devices, 'Devices', 'devices.html');
    await devices.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await devices.$$eval('#content > *', c => c.map(x => x.className).join()), 'card error');
    assert.match(await devices.textContent('.card.error'), /\S/);
    assert.strictEqual(await devices.$$eval('.group', g => g.length), 0);

    // send to admin, navigated to in a window as no menu item does: blocked by the same refusal
    await devices.goto(`${ORIGIN}/send-to-admin.html`);
    await devices.waitForSelector('body[data-ready="1"]');
    assert.match(await devices.textContent('#head'), /^Couldn't send: .+/);
    assert.strictEqual(await devices.isHidden('#form'), true);
  });
  if (r && r.skip) t.skip(r.skip);
});
