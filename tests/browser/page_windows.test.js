// The traffic-by-app, devices, checks and send-to-admin pages in Chromium under a scripted web
// view: every page message is counted, and Playwright's clock drives the pages' timers, so no
// case waits in real time.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { withPage, closeBrowser } = require('./browser');
const { openPage } = require('./scripted_webview');

test.after(closeBrowser);

const T0 = new Date('2027-01-04T10:00:00Z');
const ok = result => ({ result });
const refused = (code, message, status) => ({ code, message: message || code, status });

// The page's clock stands still at T0: only runFor moves it, so every timer fires when the test says.
async function freeze(page) {
  await page.clock.install({ time: new Date(T0.getTime() - 1000) });
  await page.clock.pauseAt(T0);
}

const text = (page, sel) => page.textContent(sel);
const texts = (page, sel) => page.$$eval(sel, els => els.map(e => e.textContent));

test('traffic by app: one poll at a time every 5 s, the stale banner, the rows and the rule menu', async () => {
  await withPage('page-apps', {}, async page => {
    await freeze(page);
    const report = {
      subscribed: true, seen_tracked: true, window_seconds: 600, new_apps: [], hourly_fanout: { tracked: true, flags: [] },
      report: { groups: [
        { path: 'tunnel', rows: [{ app: 'Zed', conns: 4, bytes_up: 1500, bytes_down: 1500000, dests: ['me.github.io', 'a.example'], exec_path: 'C:\\z.exe' }] },
        { path: 'blocked', rows: [{ app: 'Zed', conns: 1, bytes_up: 0, bytes_down: 0 }] },
      ] },
    };
    const fx = await openPage(page, 'apps.html', {
      answers: {
        'guardian.status': [ok({ desired: 'on', capabilities: ['rules', 'apps_sockets'], core: { reachable: true } })],
        'guardian.apps': [ok(report), refused('guardian_unavailable'), refused('guardian_unavailable'), refused('guardian_unavailable'), ok(report)],
        'guardian.appSockets': [ok({ apps: [{ app: 'svc', connections: 2, remotes: 3 }] })],
        'native.appIcon': [ok(null)],
        'guardian.changeRule': [ok({ requires_restart: false })],
      },
    });
    assert.strictEqual(await fx.count('guardian.apps'), 1, 'asked at once');
    assert.strictEqual(await page.isHidden('#stale'), true);
    await page.clock.runFor(10000);
    assert.strictEqual(await fx.count('guardian.apps'), 3);
    assert.strictEqual(await page.isHidden('#stale'), true, 'two failures are not yet stale');
    await page.clock.runFor(5000);
    assert.strictEqual(await text(page, '#stale'), 'Not updating — last report shown. qv may be off.');
    assert.strictEqual(await page.$$eval('.app-row', r => r.length), 1, 'the last report stays');
    await page.clock.runFor(5000);
    assert.strictEqual(await fx.count('guardian.apps'), 5);
    assert.strictEqual(await page.isHidden('#stale'), true, 'a success hides the banner');
    assert.deepStrictEqual(await fx.sent('guardian.apps').then(s => s.map(x => x.params)), Array(5).fill({ window: 'long' }));

    // the row: a missing rate is a dash, the share bar from bytes, a letter for the icon
    assert.deepStrictEqual(await texts(page, '.app-row td'), ['ZZedgithub.io +1', '5', '—', '—', '1.5 kB', '1.5 MB', '']);
    assert.strictEqual(await page.$$eval('.share span', s => s.map(x => x.className + ' ' + x.style.width).join()), 'tunnel 100%');
    assert.deepStrictEqual(await texts(page, '#filters button'), ['All 1', 'Tunnel 1', 'Direct 0', 'Blocked 1']);
    assert.strictEqual(await fx.count('native.appIcon'), 1);

    // a request in flight: the ticks that find it are skipped
    await fx.answer('guardian.apps', [{ hold: true }, ok(report)]);
    await page.clock.runFor(5000);
    await page.clock.runFor(15000);
    assert.strictEqual(await fx.count('guardian.apps'), 6);
    await fx.release('guardian.apps');
    await page.clock.runFor(5000);
    assert.strictEqual(await fx.count('guardian.apps'), 7);

    // the rule menu leaves out a direct rule under an open hosting platform
    await page.click('.app-row', { button: 'right' });
    const items = await texts(page, '.popup-item');
    assert.deepStrictEqual(items, [
      'Always through tunnel: me.github.io', 'Always through tunnel: *.github.io',
      'Always direct: *.a.example', 'Always through tunnel: *.a.example',
    ]);
    await page.click('.popup-item:text-is("Always direct: *.a.example")');
    await page.waitForSelector('dialog.sheet');
    assert.strictEqual(await text(page, '.sheet-title'), '*.a.example will always go direct');
    assert.deepStrictEqual((await fx.sent('guardian.changeRule:add'))[0].params, { action: 'add', kind: 'direct', pattern: '*.a.example', force: false, app: 'Zed' });
    await page.click('dialog.sheet button');

    // protection turned off: the traffic poller stops and the socket table is read instead
    await fx.answer('guardian.status', [ok({ desired: 'off', capabilities: ['rules', 'apps_sockets'] })]);
    const before = await fx.count('guardian.apps');
    await page.evaluate(() => window.qv.emit('status', {}));
    await page.waitForSelector('#banner:not([hidden])');
    await page.clock.runFor(10000);
    assert.strictEqual(await fx.count('guardian.apps'), before);
    assert.strictEqual(await fx.count('guardian.appSockets'), 3);
    assert.deepStrictEqual(await texts(page, '.app-row td'), ['svc', '2', '3', '']);
    assert.strictEqual(await page.$$eval('#filters button', b => b.length), 0);
  });
});

test('traffic by app: without the rules capability a right-click offers nothing', async () => {
  await withPage('page-apps-norules', {}, async page => {
    await freeze(page);
    await openPage(page, 'apps.html', {
      answers: {
        'guardian.status': [ok({ desired: 'off', capabilities: [] })],
        'guardian.apps': [ok({ subscribed: false })],
      },
    });
    // protection off on a Guardian without the socket table keeps the traffic view
    assert.strictEqual(await text(page, '#table'), 'qv is off, so nothing is being counted.');
    assert.ok(!(await text(page, '#notes')).includes('Right-click'));
    assert.deepStrictEqual(await texts(page, '#verdict .card-header'), ["Can't say yet"]);
  });
});

test('traffic by app in Chinese: the table sentences, and a screenshot to look at', async () => {
  await withPage('page-apps-zh', {}, async page => {
    await freeze(page);
    await openPage(page, 'apps.html', {
      language: 'zh-Hans',
      answers: {
        'guardian.status': [ok({ desired: 'on', capabilities: ['rules'], core: { reachable: true } })],
        'guardian.apps': [ok({
          subscribed: true, seen_tracked: true, window_seconds: 600, hourly_fanout: { tracked: true, flags: [] },
          report: { groups: [{ path: 'tunnel', rows: [{ app: '', conns: 3, bytes_up: 10, bytes_down: 2000 }] }] },
        })],
      },
    });
    assert.strictEqual(await page.evaluate(() => document.documentElement.lang), 'zh-Hans');
    assert.strictEqual(await text(page, '.app-name'), '未知应用');
    const filters = await texts(page, '#filters button');
    assert.deepStrictEqual([filters[0], filters[3]], ['全部 1', '已拦截 0']);
    assert.deepStrictEqual(await texts(page, '#verdict .card-header'), ['值得一看']);
    const dir = process.env.QV_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'qv-browser');
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, 'apps-zh-Hans.png'), fullPage: true });
  });
});

// Protection off on a Guardian without the socket table, and no report ever answered: the
// page says what there is once, with no stale banner about a report it never showed, and the
// search box says what it searches, with nothing stray beside it.
test('traffic by app: protection off and no report yet shows only what there is', async () => {
  await withPage('page-apps-off', {}, async page => {
    await freeze(page);
    const fx = await openPage(page, 'apps.html', {
      answers: {
        'guardian.status': [ok({ desired: 'off', capabilities: ['rules'] })],
        'guardian.apps': [refused('guardian_unavailable')],
      },
    });
    await page.clock.runFor(15000);
    assert.ok((await fx.count('guardian.apps')) >= 4, 'three failures and more');
    assert.strictEqual(await page.isHidden('#stale'), true, 'no report was shown, so none is stale');
    assert.deepStrictEqual(await texts(page, '#verdict .card > div:not(.card-header)'), ['qv is not counting app traffic right now.']);
    assert.strictEqual(await text(page, '#table'), 'qv is off, so nothing is being counted.');
    assert.strictEqual(await page.getAttribute('#search', 'placeholder'), 'Search apps, sites and rules');
    assert.strictEqual(await page.$eval('#filters', f => getComputedStyle(f).display), 'none', 'no empty button group beside the search');
    const dir = process.env.QV_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'qv-browser');
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, 'apps-protection-off.png'), fullPage: true });

    // the first answer after that: a report on screen, and its failures make it stale
    await fx.answer('guardian.apps', [ok({ subscribed: false }), refused('guardian_unavailable')]);
    await page.clock.runFor(5000);
    assert.strictEqual(await page.isHidden('#stale'), true);
    await page.clock.runFor(15000);
    assert.strictEqual(await text(page, '#stale'), 'Not updating — last report shown. qv may be off.');
  });
  await withPage('page-apps-sockets-search', {}, async page => {
    await freeze(page);
    await openPage(page, 'apps.html', {
      answers: {
        'guardian.status': [ok({ desired: 'off', capabilities: ['apps_sockets'] })],
        'guardian.appSockets': [ok({ apps: [] })],
      },
    });
    assert.strictEqual(await page.getAttribute('#search', 'placeholder'), 'Search apps', 'the socket view searches names only');
  });
});

const doctorReport = {
  version: '1.4.0',
  checks: [
    { name: 'config', status: 'ok', detail: 'fine' },
    { name: 'ipv6_dns_leak', status: 'mystery', detail: 'odd' },
    { name: 'tunnel', status: 'warn', detail_phrase: { key: '{0} of {1} dials failed', args: [{ key: '{0} dials', args: [3] }, 9] }, hint: 'turn protection on (qv up)' },
    { name: 'probe', status: 'info', detail: 'i' },
    { name: 'service_active', status: 'fail', detail: 'down', hint: 'see the log (the Guardian log)' },
  ],
};

test('checks: a run only on request, 600 ms of busy at least, row order and the logs highlight', async () => {
  await withPage('page-checks', {}, async page => {
    await freeze(page);
    const fx = await openPage(page, 'checks.html?run=1', {
      answers: {
        'guardian.status': [ok({ capabilities: ['doctor', 'logs'] })],
        'guardian.doctor': [{ hold: true }, ok(doctorReport)],
        'guardian.logs': [ok({ logs: [{ name: 'Core', path: '/x/core.log', lines: ['start', 'core exited with 1', 'again'] }, { name: 'Guardian', unavailable: 'no file' }] })],
      },
    });
    assert.strictEqual(await fx.count('guardian.doctor'), 1);
    assert.strictEqual(await text(page, '#action'), 'Checking…');
    await page.evaluate(() => document.getElementById('action').click());
    assert.strictEqual(await fx.count('guardian.doctor'), 1, 'a second press while running sends nothing');
    await page.clock.runFor(50);
    await fx.release('guardian.doctor');
    await page.clock.runFor(100);
    assert.strictEqual(await text(page, '#action'), 'Checking…', 'busy for 600 ms at least');
    await page.clock.runFor(460);
    assert.strictEqual(await text(page, '#action'), 'Run Again');
    assert.strictEqual(await page.getAttribute('#action', 'title'), 'Asks qv to check again. This probes your server once, outside the tunnel.');
    assert.strictEqual(await text(page, '.summary-counts'), '1 failed · 1 warning · 0 not checked');
    assert.strictEqual(await text(page, '.checked-at'), 'qv 1.4.0 · Checked at ' + (await page.evaluate(t => { const d = new Date(t); return [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, '0')).join(':'); }, T0.getTime() + 50)));
    assert.deepStrictEqual(await texts(page, '.check-title'), ['Protection service running', 'Tunnel', 'IPv6 DNS leak', 'Probe', 'Config']);
    assert.deepStrictEqual(await page.$$eval('.badge', b => b.map(x => x.textContent + x.getAttribute('aria-label'))), ['✕Failed', '!Warning', '?mystery', 'iInfo', '✓OK']);
    assert.deepStrictEqual(await texts(page, '.hint'), ['→ see the log (the Guardian log)', '→ turn protection on']);
    assert.strictEqual(await text(page, '.check:nth-child(3) .detail'), '3 dials of 9 dials failed');

    // tabs switch without reading; the logs load on the button
    await page.click('#tabs button[data-tab="logs"]');
    assert.strictEqual(await fx.count('guardian.logs'), 0);
    assert.strictEqual(await text(page, '#action'), 'Load Logs');
    await page.click('#action');
    await page.waitForSelector('pre.log');
    assert.deepStrictEqual(await texts(page, '.log-card .card-header'), ['qv', 'Background service']);
    assert.strictEqual(await text(page, '.log-card:nth-child(2) .secondary'), 'Not available: no file');
    assert.strictEqual(await text(page, '#action'), 'Export Diagnostics…');
    assert.strictEqual(await fx.count('guardian.doctor'), 1, 'nothing ran the checks again');
  });

  await withPage('page-checks-logs', {}, async page => {
    const fx = await openPage(page, 'checks.html?page=logs&highlight=core+exited', {
      answers: {
        'guardian.status': [ok({ capabilities: ['doctor', 'logs'] })],
        'guardian.logs': [ok({ logs: [{ name: 'Core', lines: ['core exited', 'x', 'the core exited again', 'core  exited'] }] })],
      },
    });
    assert.strictEqual(await fx.count('guardian.doctor'), 0);
    assert.deepStrictEqual(await texts(page, 'pre.log mark'), ['core exited', 'the core exited again']);
    assert.strictEqual(await text(page, '#footnote'), 'Highlighting lines that mention core exited.');
  });

  await withPage('page-checks-old', {}, async page => {
    const fx = await openPage(page, 'checks.html?run=1', {
      answers: { 'guardian.status': [ok({ capabilities: ['logs'] })], 'guardian.doctor': [ok(doctorReport)] },
    });
    assert.strictEqual(await fx.count('guardian.doctor'), 0);
    assert.strictEqual(await text(page, '#content'), 'This version of qv Guardian does not provide checks.');
    assert.strictEqual(await page.isHidden('#action'), true);
  });
});

const now = Math.floor(T0.getTime() / 1000);
const adminAnswers = extra => Object.assign({
  'guardian.status': [ok({ capabilities: ['fleet_devices'] })],
  'guardian.fleet:status': [ok({ initialized: true, servers: [{ name: 'tokyo', pending: true, pending_code: 'fleet_push_failed' }] })],
  'guardian.fleet:members': [ok({
    collected_at: now - 5,
    member_views: [
      { name: 'Ana', self: true, devices: [{ device: 'd1', name: 'Phone', platform: 'ios', state: 'up_to_date', server: 'tokyo', healthy: true, last_seen: now - 7300 }] },
      { name: 'Bo', devices: [] },
    ],
  })],
  'guardian.fleet:reports': [ok({ reports: [{}, {}] })],
}, extra);

test('devices: this PC, the add flow with server logins, the copied command and the join wait', async () => {
  await withPage('page-devices', {}, async page => {
    await freeze(page);
    await page.addInitScript(() => {
      window.copied = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async t => { window.copied.push(t); } } });
    });
    const fx = await openPage(page, 'devices.html', {
      answers: adminAnswers({
        'native.deviceAdd': [ok({ code: 'fleet_server_needs_ssh', servers: ['tokyo'] }), ok({ code: 'AB"$`\'12\\', device: 'n1', member: 'Ana' }), ok({ code: 'CD34', device: 'n2', member: 'Ana' })],
        'native.qr': [ok('data:image/svg+xml;base64,PHN2Zy8+')],
      }),
    });
    assert.deepStrictEqual(await texts(page, '.group[data-person="Ana"] .device-name'), ['This PC Windows', 'Phone iPhone']);
    assert.deepStrictEqual(await texts(page, '.group[data-person="Ana"] .device-line'), ['In use', 'Up to date · Using tokyo · Last seen 2h ago']);
    assert.strictEqual(await text(page, '.reports div:nth-child(2)'), '2 reports');

    await page.click('button.add-device');
    await page.click('dialog.sheet button:text-is("Make a Code")');
    await page.waitForSelector('input.login[data-server="tokyo"]');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-note'), 'qv needs to log in to these servers once to set up devices. Your PC must be able to log in with a key.');
    await page.fill('input.login', 'root@203.0.113.7');
    await page.fill('input.device-name-field', ' Laptop ');
    await page.click('dialog.sheet button:text-is("Make a Code")');
    await page.waitForSelector('dialog.sheet .code-cover');
    assert.deepStrictEqual((await fx.sent('native.deviceAdd')).map(s => s.params), [{ ssh: {} }, { name: 'Laptop', ssh: { tokyo: 'root@203.0.113.7' } }]);
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-title'), 'Add a device to Ana');

    await page.click('dialog.sheet button:text-is("Copy")');
    await page.click('dialog.sheet >> nth=1 >> button:text-is("Copy")');
    await page.waitForFunction(() => window.copied.length === 1);
    assert.deepStrictEqual(await page.evaluate(() => window.copied), ['qv fleet join "AB12" --yes']);

    // the join wait: every 15 s, at most 600 s, never two at once
    const asks = () => fx.sent('guardian.fleet:members').then(s => s.filter(x => x.params.refresh === true).length);
    await page.clock.runFor(14999);
    assert.strictEqual(await asks(), 0);
    await page.clock.runFor(1);
    assert.strictEqual(await asks(), 1);
    await page.clock.runFor(15000);
    assert.strictEqual(await asks(), 2);
    await page.clock.runFor(600000);
    assert.strictEqual(await asks(), 40, 'one at 15, 30, … 600 s');
    assert.strictEqual(await text(page, '.join-wait'), 'Not seen yet. It shows up in the list once it joins.');
    await page.clock.runFor(60000);
    assert.strictEqual(await asks(), 40);
    await page.click('dialog.sheet button:text-is("Done")');

    // a second code: the sheet closed at 20 s stops the wait
    await page.click('button.add-device');
    await page.click('dialog.sheet button:text-is("Make a Code")');
    await page.waitForSelector('dialog.sheet .code-cover');
    await page.clock.runFor(20000);
    assert.strictEqual(await asks(), 41);
    await page.click('dialog.sheet button:text-is("Done")');
    await page.clock.runFor(60000);
    assert.strictEqual(await asks(), 41);
  });
});

test('devices on Windows: the five natives the shell does not offer end as the page says', async () => {
  await withPage('page-devices-windows', {}, async page => {
    const unsupported = m => [refused('unsupported', m)];
    const fx = await openPage(page, 'devices.html', {
      answers: adminAnswers({
        'native.deviceAdd': unsupported('native.deviceAdd'),
        'native.deviceRemove': unsupported('native.deviceRemove'),
        'native.personRemove': unsupported('native.personRemove'),
        'native.serversRepair': unsupported('native.serversRepair'),
        'native.openReports': unsupported('native.openReports'),
      }),
    });
    await page.click('button.add-device');
    await page.click('dialog.sheet button:text-is("Make a Code")');
    await page.waitForFunction(() => document.querySelector('dialog.sheet .sheet-note')?.textContent === 'native.deviceAdd');
    await page.click('dialog.sheet button:text-is("Cancel")');

    await page.click('.device[data-id="d1"] button:text-is("Remove This Device…")');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-title'), 'Remove Phone?');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-note'), 'It stops connecting right away. Your other devices keep working.');
    await page.click('dialog.sheet button:text-is("Remove")');
    await page.waitForFunction(() => document.querySelector('dialog.sheet .sheet-title')?.textContent === 'Not finished');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-note'), 'native.deviceRemove');
    await page.click('dialog.sheet button');

    await page.click('.group[data-person="Bo"] .group-head button');
    await page.click('.popup-item:text-is("Remove Bo and All Their Devices…")');
    await page.click('dialog.sheet button:text-is("Remove")');
    await page.waitForFunction(() => document.querySelector('dialog.sheet .sheet-title')?.textContent === 'Not finished');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-note'), 'native.personRemove');
    await page.click('dialog.sheet button');

    await page.click('button:text-is("Repair Servers")');
    await page.waitForFunction(() => document.querySelector('dialog.sheet .sheet-title')?.textContent === 'Some servers could not be repaired');
    assert.strictEqual(await text(page, 'dialog.sheet .sheet-note'), 'native.serversRepair');
    await page.click('dialog.sheet button');

    await page.click('button:text-is("Open Reports…")');
    await page.waitForFunction(() => !document.querySelector('dialog.sheet'));
    assert.strictEqual(await fx.count('native.openReports'), 1);
    assert.strictEqual(await page.$$eval('dialog.sheet', d => d.length), 0, 'nothing is shown');
    for (const m of ['native.deviceAdd', 'native.deviceRemove', 'native.personRemove', 'native.serversRepair']) assert.strictEqual(await fx.count(m), 1, m);
  });
});

test('devices: a member sees only its own card and can ask for the update', async () => {
  await withPage('page-devices-member', {}, async page => {
    await freeze(page);
    const fx = await openPage(page, 'devices.html', {
      answers: {
        'guardian.status': [ok({ capabilities: ['fleet_devices'] })],
        'guardian.fleet:status': [ok({ member_of: 'Ana', applied: now - 30, last_code: 'fleet_apply_failed' })],
      },
    });
    assert.strictEqual(await page.$$eval('.group', g => g.length), 0);
    assert.deepStrictEqual(await texts(page, '.member > div'), ['Devices', "This PC belongs to Ana's qv. To add a device, ask Ana.", 'Last update from Ana: just now', "qv couldn't apply the admin's latest update. It will retry."]);
    await page.click('.member button');
    await page.waitForFunction(() => window.sent.filter(s => s.key === 'guardian.fleet:status').length === 3);
    assert.deepStrictEqual((await fx.sent('guardian.fleet:status')).map(s => s.params), [{ action: 'status' }, { action: 'status', refresh: true }, { action: 'status' }]);
    assert.strictEqual(await fx.count('guardian.fleet:members'), 0);
  });
});

test('send to admin: the input limits, a 120 s recording, the preview as sent and one send per draft', async () => {
  await withPage('page-send', {}, async page => {
    await freeze(page);
    const snapshot = { subscribed: true, report: { groups: [{ path: 'direct', rows: [{ app: 'Browser', dests: ['a.example', 'b.example'], bytes_up: 2000, bytes_down: 3000, conns: 9, exec_path: 'C:\\b.exe', bytes_up_rate: 5 }] }] } };
    const fx = await openPage(page, 'send-to-admin.html', {
      answers: {
        'guardian.status': [ok({ capabilities: ['fleet', 'fleet_reports', 'apps'] })],
        'guardian.fleet:status': [ok({ member_of: 'Ana' })],
        'guardian.apps': [ok(snapshot)],
        'guardian.fleet:report_send': [ok({ delivered: 'queued' })],
      },
    });
    assert.strictEqual(await page.title(), 'Send to Ana');
    assert.strictEqual(await text(page, '#head'), "You use Ana's qv");
    assert.strictEqual(await fx.count('guardian.apps'), 0, 'nothing is asked before a recording');

    await page.fill('#note', '😀'.repeat(501));
    assert.strictEqual(await text(page, '#status-line'), 'The note is 501 characters; at most 500.');
    assert.strictEqual(await page.isDisabled('#send'), true);
    await page.fill('#note', '😀'.repeat(500));
    assert.strictEqual(await text(page, '#status-line'), '');
    await page.fill('#site', 'a'.repeat(256));
    assert.strictEqual(await text(page, '#status-line'), 'The site is longer than 255 characters.');
    await page.fill('#site', 'shop.example');
    await page.fill('#note', 'Checkout\tfails\nevery time');
    assert.strictEqual(await page.isDisabled('#send'), false);

    await page.click('#rec-buttons button[data-key="record"]');
    assert.strictEqual(await text(page, '#rec-text'), 'Recording… 120 s left. Use the app that has the problem now.');
    assert.strictEqual(await page.isDisabled('#send'), true, 'no send while recording');
    await page.clock.runFor(60000);
    assert.strictEqual(await fx.count('guardian.apps'), 7);
    await page.clock.runFor(65000);
    assert.strictEqual(await fx.count('guardian.apps'), 13, 'one at the start, then every 10 s to 120 s');
    assert.strictEqual(await text(page, '#rec-text'), 'Recorded 120 seconds. Everything recorded is listed below.');
    assert.deepStrictEqual((await fx.sent('guardian.apps')).map(s => s.params), Array(13).fill({}));

    const preview = await text(page, '#preview');
    for (const s of ['This is what will be sent to Ana:', 'plus your note and website above', 'Recording: 120 seconds of which apps connected where', 'Browser · Direct', '↑ 2.0 kB  ↓ 3.0 kB', 'a.example\nb.example'])
      assert.ok(preview.includes(s), s + ' in ' + preview);

    await page.click('#send');
    await page.waitForFunction(() => document.getElementById('status-line').textContent !== '');
    assert.strictEqual(await text(page, '#status-line'), 'Saved; it will be sent when qv reconnects');
    await page.click('#send', { force: true }).catch(() => {});
    await page.evaluate(() => document.getElementById('send').click());
    const sent = await fx.sent('guardian.fleet:report_send');
    assert.strictEqual(sent.length, 1, 'an unchanged draft is sent once');
    assert.deepStrictEqual(sent[0].params.report, {
      note: 'Checkout\tfails\nevery time',
      site: 'shop.example',
      record: [{ app: 'Browser', path: 'direct', dests: ['a.example', 'b.example'], bytes_up: 2000, bytes_down: 3000 }],
      record_seconds: 120,
    });
    await page.fill('#note', 'Checkout fails');
    await page.click('#send');
    await page.waitForFunction(() => window.sent.filter(s => s.key === 'guardian.fleet:report_send').length === 2);
  });

  await withPage('page-send-blocked', {}, async page => {
    const fx = await openPage(page, 'send-to-admin.html', {
      answers: { 'guardian.status': [ok({ capabilities: ['fleet'] })], 'guardian.fleet:status': [ok({ member_of: 'Ana' })] },
    });
    assert.strictEqual(await text(page, '#head'), "This PC's qv is too old to send reports. Update qv first.");
    assert.strictEqual(await page.isHidden('#form'), true);
    assert.strictEqual(await page.isHidden('#send'), true);
    assert.strictEqual(await fx.count('guardian.apps'), 0);
  });

  // A PC in no one's qv: whether it ever was is not known, so the page says only that it is not.
  await withPage('page-send-no-fleet', {}, async page => {
    await openPage(page, 'send-to-admin.html', {
      answers: { 'guardian.status': [ok({ capabilities: ['fleet', 'fleet_reports', 'apps'] })], 'guardian.fleet:status': [ok({ initialized: false })] },
    });
    assert.strictEqual(await text(page, '#head'), "This PC is not in anyone's qv, so there is no admin to send to.");
    assert.strictEqual(await page.isHidden('#form'), true);
    const dir = process.env.QV_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'qv-browser');
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, 'send-to-admin-no-fleet.png'), fullPage: true });
  });
});
