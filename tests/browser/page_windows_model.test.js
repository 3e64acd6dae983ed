// The decisions of the traffic-by-app, devices, checks and send-to-admin pages, run in Chromium
// on the very modules the pages load. Each test is one table; the browser evaluates every case
// and the test compares the lot, so a failure names the case.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withPage, closeBrowser } = require('./browser');
const { ORIGIN, serveUI } = require('./ui_origin');

test.after(closeBrowser);

async function inKit(name, fn, arg) {
  let out;
  await withPage(name, {}, async page => {
    await serveUI(page);
    await page.goto(ORIGIN + '/blank.html');
    out = await page.evaluate(fn, arg);
  });
  return out;
}

test('traffic by app: byte forms, folding, merging, verdicts and rule candidates', async () => {
  const got = await inKit('model-apps', async () => {
    const M = await import('./apps.model.js');
    const { openSubdomainPlatforms } = await import('./risky-platforms.js');
    const out = {};
    out.bytes = [0, 999, 1000, 1500000, 2.5e12, 7e15, undefined].map(M.formatBytes);
    out.rates = [undefined, null, 0, 1499.6].map(M.formatRate);
    out.fold = ['a.b.c.example.co', 'x.bbc.co.uk', 'www.example.com', 'mail.google.com', 'a.b.example.com', '192.168.1.20', 'example.org', '2001:db8::1', 'cdn.foo.io'].map(M.foldDestination);
    out.platforms = openSubdomainPlatforms.length;

    const report = {
      subscribed: true, seen_tracked: true, new_apps: ['Zed'], window_seconds: 600,
      hourly_fanout: { tracked: true, flags: [] },
      report: { groups: [
        { path: 'blocked', rows: [{ app: 'Zed', conns: 2, bytes_up: 0, bytes_down: 0, dests: ['b.example'] }, { app: 'Lone', conns: 3, bytes_up: 0, bytes_down: 0 }] },
        { path: 'tunnel', rows: [{ app: 'Zed', conns: 5, bytes_up: 300, bytes_down: 700, bytes_up_rate: 0, dests: ['a.example', 'b.example'], dests_more: 4, rules: ['r1'], exec_path: '/z' }, { app: '', conns: 7, bytes_up: 10, bytes_down: 10 }] },
        { path: 'direct', rows: [{ app: 'Alpha', conns: 1, bytes_up: 10, bytes_down: 10 }] },
      ] },
    };
    const apps = M.mergeApps(report);
    out.order = apps.map(a => a.name);
    const zed = apps[0];
    out.zed = { conns: zed.conns, dests: zed.dests, paths: zed.paths.map(p => p.path), upRate: M.formatRate(zed.upRate), downRate: M.formatRate(zed.downRate), isNew: zed.isNew };
    out.zedBar = M.shareBar(zed);
    out.loneBar = M.shareBar(apps.find(a => a.name === 'Lone'));
    out.summary = M.destinationSummary(zed);
    out.counts = M.filterCounts(apps);
    out.blockedFilter = M.trafficRows(report, apps, 'blocked', '').rows.map(a => a.name);
    out.search = M.trafficRows(report, apps, 'all', ' R1 ').rows.map(a => a.name);
    out.noMatch = M.trafficRows(report, apps, 'all', 'nothing-like-it').message;
    out.notSubscribed = M.trafficRows({ subscribed: false }, [], 'all', '').message;

    const status = { core: { reachable: true, bypassing_app_details: [{ name: 'Old', connections: 0 }, { name: 'Older', connections: 1 }] } };
    out.verdict = M.trafficVerdict(status, report, apps).cards.map(c => [c.tone, c.title, c.items.map(i => i.name + ': ' + i.text)]);
    const quiet = { subscribed: true, seen_tracked: true, hourly_fanout: { tracked: true, flags: [] }, report: { groups: [] } };
    const reachable = { core: { reachable: true } };
    out.cantSay = [
      [reachable, null],
      [reachable, { subscribed: true, error: 'boom' }],
      [reachable, { ...quiet, seen_tracked: false }],
      [reachable, { ...quiet, hourly_fanout: { tracked: false } }],
      [{ core: { reachable: 'yes', bypassing_apps: ['X'] } }, quiet],
      [null, quiet],
      [reachable, quiet],
    ].map(([s, r]) => { const c = M.trafficVerdict(s, r, M.mergeApps(r)).cards[0]; return c.title + ' | ' + c.text; });
    out.fanout = [
      { reason: 'background', mode: 'domain', count: 40 }, { reason: 'background', mode: 'ip', count: 41 },
      { reason: 'spike', mode: 'domain', count: 90, baseline: 5 }, { reason: 'spike', mode: 'ip', count: 91, baseline: 6 },
      { reason: 'odd', mode: 'domain', count: 7 },
    ].map(M.fanoutText);

    out.candidates = ['', ' WWW.Example.COM. ', 'example.com', 'localhost', '10.0.0.1', '2001:db8::1', 'a..b'].map(M.ruleCandidates);
    out.menu = M.ruleMenu(['me.github.io', 'www.example.com', 'example.com', 'x.blob.core.windows.net'], openSubdomainPlatforms).map(i => (i === '-' ? '-' : i.title));
    out.params = [M.ruleParams('direct', 'a.example', 'Zed'), M.ruleParams('proxy', 'a.example', '')];
    out.sheets = [M.ruleAddedSheet('direct', 'a.example', { requires_restart: false }), M.ruleAddedSheet('proxy', 'a.example', {})].map(s => [s.title, s.text, s.choices.map(c => c.title)]);
    out.notes = [M.trafficNotes({ window_seconds: 60 }, ['rules']), M.trafficNotes({ window_seconds: 30 }, []), M.trafficNotes({}, null)].map(n => n.length + ':' + n[0]);
    out.mode = [[{ desired: 'off', capabilities: ['apps_sockets'] }], [{ desired: 'off', capabilities: [] }], [null], [{ desired: 'on', capabilities: ['apps_sockets'] }]].map(([s]) => M.chooseMode(s));

    const sockets = { apps: [{ app: 'svc', connections: 3, remotes: 120, remotes_unknown: 4, background: true, background_why: ['launchd', 'odd_reason'], fanout: true }, { app: '', connections: 1, remotes: 1, background_unknown: true }], unnamed: 2, hourly_fanout: { tracked: true, flags: [] } };
    out.socketRows = M.socketRows(sockets, '').rows;
    out.socketSearch = M.socketRows(sockets, 'SV').rows.map(r => r.name);
    out.socketVerdicts = [null, { apps: [], sees_only_itself: true }, sockets, { apps: [] }].map(r => { const v = M.socketVerdict(r); return v.title + ' | ' + v.items.map(i => i.text).join(';'); });
    out.socketNotes = M.socketNotes(sockets).length;
    return out;
  });

  assert.deepStrictEqual(got.bytes, ['0 B', '999 B', '1.0 kB', '1.5 MB', '2.5 TB', '7000.0 TB', '—']);
  assert.deepStrictEqual(got.rates, ['—', '—', '0 B/s', '1.5 kB/s']);
  assert.deepStrictEqual(got.fold, ['example.co', 'bbc.co.uk', 'example.com', 'google.com', 'example.com', '192.168.1.20', 'example.org', '2001:db8::1', 'foo.io']);
  assert.strictEqual(got.platforms, 19);
  // equal totals by name; the unknown app sorts by its display name
  assert.deepStrictEqual(got.order, ['Zed', 'Alpha', '', 'Lone']);
  assert.deepStrictEqual(got.zed, { conns: 7, dests: ['a.example', 'b.example'], paths: ['tunnel', 'blocked'], upRate: '0 B/s', downRate: '—', isNew: true });
  assert.deepStrictEqual(got.zedBar, { segments: [{ path: 'tunnel', fraction: 1 }], tooltip: 'Tunnel 5 · Blocked 2' });
  assert.deepStrictEqual(got.loneBar, { segments: [{ path: 'blocked', fraction: 1 }], tooltip: 'Blocked 3' });
  assert.deepStrictEqual(got.summary, { text: 'a.example +5', tooltip: 'a.example\nb.example\n…and 4 more' });
  assert.deepStrictEqual(got.counts, { all: 4, tunnel: 2, direct: 1, blocked: 2 });
  assert.deepStrictEqual(got.blockedFilter, ['Zed', 'Lone']);
  assert.deepStrictEqual(got.search, ['Zed']);
  assert.strictEqual(got.noMatch, 'No matches');
  assert.strictEqual(got.notSubscribed, 'qv is off, so nothing is being counted.');
  assert.deepStrictEqual(got.verdict, [
    ['bad', 'Not going through qv', ['Old: ', 'Older: 1 connection']],
    ['attention', 'Worth a look', ['Zed: First seen on this PC', 'Unknown app: qv could not tell which app made these 7 connections', 'Zed: 2 connections blocked', 'Lone: 3 connections blocked']],
  ]);
  assert.deepStrictEqual(got.cantSay, [
    "Can't say yet | qv is not counting app traffic right now.",
    "Can't say yet | Couldn't read app traffic: boom",
    "Can't say yet | This version of qv does not keep the list of apps it has seen before, so it cannot say which ones are new.",
    "Can't say yet | qv is not keeping hourly connection counts right now, so it cannot say whether an app suddenly reached out to many places.",
    // a Core that is not plainly reachable is neither believed about bypassing apps nor taken as fine
    "Can't say yet | The qv core is not answering, so it cannot say whether anything is going around qv.",
    "Can't say yet | The qv core is not answering, so it cannot say whether anything is going around qv.",
    'All normal | No app here was new, unidentified or blocked, none reached out to unusually many places this hour, and qv did not report anything going around it.',
  ]);
  assert.deepStrictEqual(got.fanout, [
    'Background process: 40 different sites within one hour',
    'Background process: 41 different IP addresses within one hour',
    '90 different sites within one hour, far above its usual 5',
    '91 different IP addresses within one hour, far above its usual 6',
    'Reached 7 different places within one hour',
  ]);
  assert.deepStrictEqual(got.candidates, [[], ['www.example.com', '*.example.com'], ['*.example.com'], ['localhost'], ['10.0.0.1'], ['2001:db8::1'], []]);
  assert.deepStrictEqual(got.menu, [
    'Always through tunnel: me.github.io', '-',
    'Always through tunnel: *.github.io', '-',
    'Always direct: www.example.com', 'Always through tunnel: www.example.com', '-',
    'Always direct: *.example.com', 'Always through tunnel: *.example.com', '-',
    'Always through tunnel: x.blob.core.windows.net', '-',
    'Always through tunnel: *.blob.core.windows.net',
  ]);
  assert.deepStrictEqual(got.params, [
    { action: 'add', kind: 'direct', pattern: 'a.example', force: false, app: 'Zed' },
    { action: 'add', kind: 'proxy', pattern: 'a.example', force: false },
  ]);
  assert.deepStrictEqual(got.sheets, [
    ['a.example will always go direct', 'The change is already in effect. New connections follow the new rules.', ['OK']],
    ['a.example will always go through the tunnel', 'qv applies routing rules when it reconnects. Until then, traffic keeps following the old rules.', ['Reconnect Now', 'Later']],
  ]);
  assert.deepStrictEqual(got.notes, ['3:Shows the last minute.', '2:Shows the last 30 seconds.', '1:Byte counts are approximate: ports get reused, and an app listed in two sections may show all its bytes on one side.']);
  assert.deepStrictEqual(got.mode, ['sockets', 'traffic', 'traffic', 'traffic']);
  assert.deepStrictEqual(got.socketRows, [
    { name: 'svc', connections: '3', addresses: '120 + 4 IPv6', kind: 'Background', kindTooltip: 'Started by launchd · odd_reason', flagged: true },
    { name: 'Unknown app', connections: '1', addresses: '1', kind: 'Unknown', kindTooltip: '', flagged: false },
  ]);
  assert.deepStrictEqual(got.socketSearch, ['svc']);
  assert.deepStrictEqual(got.socketVerdicts, [
    "Can't say yet | ",
    "Can't say yet | ",
    'Worth a look | A background process connected to 120 different addresses right now',
    'All normal | ',
  ]);
  assert.strictEqual(got.socketNotes, 4);
});

test('checks: order, titles, phrases with nested arguments, the hint rule and the counts', async () => {
  const got = await inKit('model-checks', async () => {
    const M = await import('./checks.model.js');
    const { setLanguage } = await import('./l10n.js');
    const out = {};
    out.order = M.orderChecks(['ok:a', 'info:b', 'warn:c', 'weird:d', 'fail:e', 'not_checked:f', 'warn:g', 'ok:h'].map(s => ({ status: s.split(':')[0], name: s.split(':')[1] }))).map(c => c.name).join('');
    out.badges = ['fail', 'warn', 'ok', 'not_checked', 'info', 'weird'].map(s => { const b = M.badge(s); return b.symbol + b.label; });
    out.titles = ['ipv6_dns_leak', 'udp_traffic', '__', 'my__odd_API_thing', 'rule_builtin_list_(kind_unknown)', 'status_socket'].map(M.checkTitle);
    out.hints = ['turn protection on (qv up)', 'restart it (sudo qv server start)', '(qv up)', 'see the log (the Guardian log)', 'run (qv up) then wait (qv is slow)', 'a (b) (qv doctor)', 'x(qv up)', 'see (qvx up)'].map(M.trimHint);
    const nested = { key: 'a lot of UDP dials are failing: {0} of {1}', args: [{ key: '{0} dials', args: ['7'] }, 12] };
    out.phraseEn = M.phraseText(nested, 'fallback');
    out.plain = M.phraseText({ key: '' }, 'plain detail');
    out.none = M.phraseText(null, undefined);
    setLanguage('zh-Hans', { 'a lot of UDP dials are failing: {0} of {1}': '很多 UDP 连接在失败:{1} 次里 {0} 次', '{0} dials': '{0} 次拨号' });
    out.phraseZh = M.phraseText(nested, 'fallback');
    setLanguage('en');
    out.row = M.checkRow({ name: 'tunnel', status: 'warn', detail: 'd', hint: 'turn it on (qv up)' });
    out.summaries = [[], [{ status: 'warn' }, { status: 'fail' }], [{ status: 'warn' }, { status: 'warn' }, { status: 'not_checked' }, { status: 'info' }]].map(M.summaryText);
    out.checkedAt = [M.checkedAtText('1.2.3', new Date(2026, 0, 1, 9, 5, 7)), M.checkedAtText('', new Date(2026, 0, 1, 23, 59, 0))];
    out.open = [['?run=1', ['doctor']], ['?run=1', []], ['', ['doctor']], ['?page=logs', ['logs']], ['?page=logs&run=1', ['doctor']], ['?run=1', null]].map(([q, c]) => M.openAction(M.parseQuery(q), c));
    out.busy = [M.busyLeft(1000, 1050), M.busyLeft(1000, 1700)];
    out.logs = [M.logBody({ unavailable: 'no file' }, ''), M.logBody({ lines: [] }, 'x'), M.logBody({ lines: ['a core exited b', 'core  exited', 'core exited'] }, 'core exited')];
    out.logTitles = ['Core', 'Guardian', 'core', 'guardian', 'guardian-errors', 'other'].map(M.logTitle);
    return out;
  });
  assert.strictEqual(got.order, 'ecgbdfah');
  assert.deepStrictEqual(got.badges, ['✕Failed', '!Warning', '✓OK', '–Not checked', 'iInfo', '?weird']);
  assert.deepStrictEqual(got.titles, ['IPv6 DNS leak', 'UDP traffic', '__', 'My odd API thing', 'Overlap with the built-in list', 'qv running']);
  assert.deepStrictEqual(got.hints, ['turn protection on', 'restart it', '(qv up)', 'see the log (the Guardian log)', 'run (qv up) then wait', 'a (b)', 'x', 'see (qvx up)']);
  assert.strictEqual(got.phraseEn, 'a lot of UDP dials are failing: 7 dials of 12');
  assert.strictEqual(got.phraseZh, '很多 UDP 连接在失败:12 次里 7 次拨号 次');
  assert.strictEqual(got.plain, 'plain detail');
  assert.strictEqual(got.none, '');
  assert.deepStrictEqual(got.row, { badge: { symbol: '!', label: 'Warning' }, title: 'Tunnel', detail: 'd', hint: '→ turn it on' });
  assert.deepStrictEqual(got.summaries, ['0 failed · 0 warnings · 0 not checked', '1 failed · 1 warning · 0 not checked', '0 failed · 2 warnings · 1 not checked']);
  assert.deepStrictEqual(got.checkedAt, ['qv 1.2.3 · Checked at 09:05:07', 'Checked at 23:59:00']);
  assert.deepStrictEqual(got.open, ['run', 'none', 'none', 'logs', 'none', 'none']);
  assert.deepStrictEqual(got.busy, [550, 0]);
  assert.deepStrictEqual(got.logs, [
    { text: 'Not available: no file' },
    { text: 'This log is empty.' },
    { lines: [{ text: 'a core exited b', marked: true }, { text: 'core  exited', marked: false }, { text: 'core exited', marked: true }] },
  ]);
  assert.deepStrictEqual(got.logTitles, ['qv', 'Background service', 'qv', 'Background service', 'guardian-errors', 'other']);
});

test('devices: roles, ages, groups, problems, outcomes and the copied command', async () => {
  const got = await inKit('model-devices', async () => {
    const M = await import('./devices.model.js');
    const now = 1800000000;
    const out = {};
    out.roles = [[['fleet_devices'], { initialized: true }], [[], { member_of: 'Ana' }], [['fleet_devices'], {}], [[], { initialized: true }], [[], {}], [['fleet_devices'], { initialized: true, member_of: 'Ana' }]].map(([c, f]) => M.role(c, f));
    out.seen = [0, -5, now - 119, now - 120, now - 7300, now - 3 * 86400 - 5].map(s => M.lastSeenText(s, now));
    out.applied = [1, now - 30, now - 7200, 1599999999, 4102444800].map(a => M.lastUpdateText('Ana', a, now));
    out.problems = ['rolled_back', 'something_new'].map(M.problemText);
    const members = {
      collected_at: now - 10,
      member_views: [
        { name: 'Bo', devices: [{ device: 'd1', name: 'Bo-Phone', platform: 'ios', state: 'offline', server: 'tokyo', last_seen: now - 7300, outdated: true }], pending: [{ device: 'p1', issued_at: now - 600 }], shared_on_servers: ['tokyo'], still_on: ['tokyo'], unfinished_devices: ['d1'] },
        { name: 'Cy', revoked: true, devices: [], still_on: ['osaka'] },
      ],
    };
    out.noMe = M.groups('admin', members, now).map(g => ({ title: g.title, summary: g.summary, menu: g.menu.map(m => m.key), retry: g.retry, rows: g.rows.map(r => [r.name, r.platform, r.line, r.dot, r.actions.join('+')].join(' | ')) }));
    out.who = M.whoIsMe('admin', members);
    const withMe = { collected_at: 0, member_views: [{ name: 'Bo', devices: [] }, { name: 'Ana', self: true, devices: [{ device: 'd9', name: 'Linux', platform: 'linux', state: 'up_to_date', server: 's', healthy: false, last_seen: now - 60 }, { device: 'd8', state: 'behind', last_code: 'arm_failed' }] }] };
    out.withMe = M.groups('admin', withMe, now).map(g => ({ title: g.title, summary: g.summary, menu: g.menu.map(m => m.key), rows: g.rows.map(r => [r.name, r.platform, r.line, r.problem, r.dot].join(' | ')) }));
    out.oldGroups = M.groups('old', withMe, now)[0].rows.map(r => r.kind);
    out.hints = M.serverHints('admin', { core_too_old_servers: ['a'], stale_servers: ['b', 'c'], unreachable_servers: [] }, { servers: [{ name: 'x', pending: true, pending_code: 'fleet_push_core_busy' }, { name: 'y', pending: true, pending_code: 'fleet_push_failed' }, { name: 'z', pending: false }] }).map(h => h.text + (h.repair ? ' [repair]' : ''));
    out.busyOnly = M.serverHints('admin', {}, { servers: [{ name: 'x', pending: true, pending_code: 'fleet_push_core_busy' }] }).length;
    out.reports = [M.reportsCard({ reports: [] }), M.reportsCard({ reports: [1] }), M.reportsCard({ reports: [1, 2] })].map(r => r && r.count);
    out.outcomes = [
      M.removalOutcome({ code: 0 }, false),
      M.removalOutcome({ code: 1, stdout: '✓ tokyo: removed\n✗ osaka: unreachable\n✗ lima:9: refused\n✗ osaka: again' }, false),
      M.removalOutcome({ code: 2, stderr: '  bad thing \n' }, true),
      M.removalOutcome(M.failedCall(''), true),
      M.removalOutcome(M.failedCall('native.deviceRemove'), false),
    ].map(o => o.title + ' | ' + o.text);
    out.add = [
      M.addAnswer({ code: 'fleet_server_needs_ssh', servers: ['tokyo'] }),
      M.addAnswer({ error: '' }),
      M.addAnswer({ error: 'please UPDATE QV FIRST' }),
      M.addAnswer({ error: 'ssh failed' }),
      M.addAnswer({ code: 'ABC', device: 'n1', member: 'Bo' }),
    ];
    out.params = [M.addParams('  ', {}, ''), M.addParams(' Laptop ', { tokyo: 'root@h' }, 'Bo')];
    out.commands = ['AB-12', 'a"b\'c`d$e\\f g', '$(rm -rf ~)'].map(M.joinCommand);
    out.joined = [M.joined(members, 'd1'), M.joined(members, 'zz'), M.joined(null, 'd1')];
    out.repair = [M.repairFailureText({ stderr: 'one\ntwo\n\n' }), M.repairFailureText({})];
    return out;
  });
  assert.deepStrictEqual(got.roles, ['admin', 'member', 'fresh', 'old', 'old', 'admin']);
  assert.deepStrictEqual(got.seen, ['Never seen', 'Never seen', 'Last seen just now', 'Last seen 2m ago', 'Last seen 2h ago', 'Last seen 3d ago']);
  assert.deepStrictEqual(got.applied, [
    'Last update from Ana: version 1', 'Last update from Ana: just now', 'Last update from Ana: 2h ago',
    'Last update from Ana: version 1599999999', 'Last update from Ana: version 4102444800',
  ]);
  assert.deepStrictEqual(got.problems, ["The admin's new server didn't come up on this device, so it went back to the server it was using.", 'Problem code: something_new']);
  assert.deepStrictEqual(got.noMe, [
    { title: 'Me', summary: 'No devices have reported yet', menu: [], retry: false, rows: ['This PC | Windows | In use | green | '] },
    {
      title: 'Bo', summary: '1 device · Offline', menu: ['retire'], retry: true,
      rows: ['Bo-Phone | iPhone | Offline · Last used tokyo · Last seen 2h ago · qv version old | red | rename+remove', 'New device |  | Waiting to join · code made 10m ago | dashed | cancel'],
    },
    { title: 'Cy', summary: 'Removed · No devices have reported yet', menu: [], retry: true, rows: [] },
  ]);
  assert.deepStrictEqual(got.who.people, ['Bo']);
  assert.strictEqual(got.who.hint, 'Which of these is you? Your devices are listed under "Me".');
  assert.deepStrictEqual(got.withMe, [
    {
      title: 'Me', summary: '2 devices · Behind', menu: [],
      rows: ['This PC | Windows | In use |  | green', 'Linux |  | Up to date · Last used s · Last seen just now | Connection problem | orange', "d8 |  | Behind · Never seen | Switching to the admin's new server didn't start; this device stayed on the server it was using. | orange"],
    },
    { title: 'Bo', summary: 'Not checked yet', menu: ['removePerson'], rows: [] },
  ]);
  assert.deepStrictEqual(got.oldGroups, ['device', 'device']);
  assert.deepStrictEqual(got.hints, [
    "Some servers run an old qv and can't show status: a",
    "This PC's qv needs restarting or updating before it can reach these servers: b, c",
    "These servers aren't getting the latest servers and rules: y. Repair Servers puts everyone back on them over ssh. [repair]",
  ]);
  assert.strictEqual(got.busyOnly, 0);
  assert.deepStrictEqual(got.reports, [null, '1 report', '2 reports']);
  assert.deepStrictEqual(got.outcomes, [
    "Removed | Removed. It can't connect any more; this person's other devices keep working.",
    'Not finished | Removed, but its key may still be on osaka, lima. Remove it again once that server is reachable.',
    'Not finished | bad thing',
    'Not finished | Could not remove them.',
    'Not finished | native.deviceRemove',
  ]);
  assert.deepStrictEqual(got.add, [
    { needsSSH: ['tokyo'], note: 'qv needs to log in to these servers once to set up devices. Your PC must be able to log in with a key.' },
    { note: 'qv could not make a code for the new device.' },
    { note: "This version of qv can't add devices yet. Update qv first." },
    { note: 'ssh failed' },
    { code: 'ABC', device: 'n1', member: 'Bo' },
  ]);
  assert.deepStrictEqual(got.params, [{ ssh: {} }, { name: 'Laptop', ssh: { tokyo: 'root@h' }, for: 'Bo' }]);
  assert.deepStrictEqual(got.commands, ['qv fleet join "AB-12" --yes', 'qv fleet join "abcdef g" --yes', 'qv fleet join "(rm -rf ~)" --yes']);
  assert.deepStrictEqual(got.joined, [true, false, false]);
  assert.deepStrictEqual(got.repair, ['two', 'Try again in a minute.']);
});

test('send to admin: input limits, the recording machine, maximum-merging and the capped draft', async () => {
  const got = await inKit('model-send', async () => {
    const M = await import('./send-to-admin.model.js');
    const out = {};
    const emoji = n => '😀'.repeat(n);
    out.inputs = [
      [emoji(500), ''], [emoji(501), ''], ['a\tb\nc', ''], ['bad\u0007', ''], ['a\rb', ''],
      ['', 'a'.repeat(255)], ['', 'a'.repeat(256)], ['', 'é'.repeat(128)], ['', 'my site.example'], ['', '  ok.example  '],
    ].map(([n, s]) => M.inputProblem(n, s));
    out.heads = [
      [{ capabilities: ['fleet'] }, { member_of: 'Ana' }],
      [{ capabilities: ['fleet', 'fleet_reports'] }, { member_of: '' }],
      [{ capabilities: ['fleet', 'fleet_reports', 'apps'] }, { member_of: 'Ana', member_revoked: true }],
      [{ capabilities: ['fleet', 'fleet_reports'] }, { member_of: 'Ana' }],
    ].map(([s, f]) => M.head(s, f)).map(h => [h.title, h.blocked || h.header, !!h.canRecord]);

    const good = rows => ({ subscribed: true, report: { groups: [{ path: 'tunnel', rows }] } });
    // Stop before the subscribing answer: nothing recorded
    let r = M.startRecording(1);
    r = M.onStop(r).rec;
    r = M.onAnswer(r, good([{ app: 'A', bytes_up: 5 }]), false);
    out.stopEarly = [r.phase, r.rows.length, JSON.stringify(M.draft('', '', r)), M.recordingControls(true, r, false).text];
    // a full recording: a fetch at every tenth second, one final fetch at 120 s
    r = M.onAnswer(M.startRecording(2), good([{ app: 'Before', bytes_up: 1 }]), false);
    let fetches = 0;
    let finalFetch = -1;
    const answers = [
      good([{ app: 'A', dests: ['a', 'b'], bytes_up: 10, bytes_down: 5, rules: ['r'] }]),
      good([{ app: 'A', dests: ['b', 'c'], bytes_up: 7, bytes_down: 9, dests_more: 3 }, { app: 'B', bytes_up: 100 }]),
    ];
    for (let s = 1; s <= 125; s++) {
      const step = M.onTick(r);
      r = step.rec;
      if (step.fetch) {
        fetches++;
        if (r.phase === 'finishing') finalFetch = r.seconds;
        r = M.onAnswer(r, answers[Math.min(fetches - 1, 1)], false);
      }
    }
    out.full = { phase: r.phase, seconds: r.seconds, fetches, finalFetch, rows: r.rows.map(x => ({ app: x.app, dests: x.dests, more: x.dests_more, up: x.bytes_up, down: x.bytes_down, rules: x.rules })) };
    out.fullHint = M.recordingControls(true, r, false).text;
    // a fetch still in flight at the limit: no second one; its answer ends the recording
    r = M.onAnswer(M.startRecording(3), good([]), false);
    for (let s = 1; s < 120; s++) r = M.onTick(r).rec;
    r = { ...r, inFlight: true };
    const last = M.onTick(r);
    out.inFlightAtLimit = [last.fetch, last.rec.phase, M.onAnswer(last.rec, good([]), false).phase];
    // a failed renewal keeps what was recorded
    r = M.onAnswer(M.startRecording(4), good([]), false);
    for (let s = 1; s <= 10; s++) r = M.onTick(r).rec;
    r = M.onAnswer(r, good([{ app: 'K', bytes_up: 3 }]), false);
    r = M.onTick(r).rec;
    const stopped = M.onStop(r);
    r = M.onAnswer(stopped.rec, undefined, true);
    out.interrupted = [stopped.fetch, r.phase, r.gap, r.rows.length, r.seconds];
    out.unreachable = M.onAnswer(M.startRecording(5), undefined, true).gap;
    out.notSubscribed = M.onAnswer(M.startRecording(6), { subscribed: false }, false).gap;

    // capping: 250 rows, one with 60 destinations
    const many = { phase: 'finished', seconds: 30, gap: '', rows: Array.from({ length: 250 }, (_, i) => ({ app: 'app' + i, path: 'direct', dests: i === 0 ? Array.from({ length: 60 }, (_, j) => 'd' + j + '.example') : [], dests_more: i === 0 ? 2 : 0, bytes_up: 1, bytes_down: 1, rules: [] })) };
    const d = M.draft(' hi ', '', many);
    out.capped = { rows: d.record.length, truncated: d.truncated, dests: d.record[0].dests.length, more: d.record[0].dests_more, second: d.record[1], note: d.note, seconds: d.record_seconds };
    // the byte cap drops rows from the end
    const big = { phase: 'finished', seconds: 5, gap: 'record_interrupted', rows: Array.from({ length: 100 }, (_, i) => ({ app: 'a' + i, path: 'tunnel', dests: Array.from({ length: 50 }, (_, j) => 'x'.repeat(60) + j), dests_more: 0, bytes_up: 0, bytes_down: 0, rules: [] })) };
    const bd = M.draft('', '', big);
    out.byteCap = { rows: bd.record.length, truncated: bd.truncated, bytes: new TextEncoder().encode(JSON.stringify({ note: '', record: bd.record, truncated: bd.truncated })).length, gap: bd.record_gap };
    out.empty = JSON.stringify(M.draft('', '', null));
    out.previewCapped = M.preview(d, 'Ana', many).filter(x => x.text).map(x => x.text).slice(-3, -2);
    out.noneRecorded = M.preview(M.draft('', '', { phase: 'finished', seconds: 12, gap: '', rows: [] }), 'Ana', null).map(x => x.text);
    out.canSend = [
      { sending: false, rec: null, problem: '', admin: 'Ana', blocked: '', draftJSON: '{}', sentJSON: null },
      { sending: false, rec: null, problem: '', admin: 'Ana', blocked: '', draftJSON: '{}', sentJSON: '{}' },
      { sending: false, rec: { phase: 'recording' }, problem: '', admin: 'Ana', blocked: '', draftJSON: '{}', sentJSON: null },
      { sending: true, rec: null, problem: '', admin: 'Ana', blocked: '', draftJSON: '{}', sentJSON: null },
      { sending: false, rec: null, problem: 'x', admin: 'Ana', blocked: '', draftJSON: '{}', sentJSON: null },
    ].map(M.canSend);
    out.delivered = ['current', 'other', 'queued', 'weird'].map(x => M.deliveredText({ delivered: x }, 'Ana'));
    out.failures = [{ code: 'fleet_unknown_action' }, { code: 'fleet_action_unavailable' }, { code: 'fleet_not_a_member' }, { code: 'fleet_member_revoked' }, { code: 'fleet_invalid' }, { code: 'x', message: 'm' }, { code: 'only_code' }].map(M.sendFailureText);
    return out;
  });
  assert.deepStrictEqual(got.inputs, [
    '', 'The note is 501 characters; at most 500.', '', "The note has a character that can't be sent.", "The note has a character that can't be sent.",
    '', 'The site is longer than 255 characters.', 'The site is longer than 255 characters.', 'The site must be one domain or address, with no spaces.', '',
  ]);
  assert.deepStrictEqual(got.heads, [
    ['Send to Ana', "This PC's qv is too old to send reports. Update qv first.", false],
    ['Send to ', "This PC is not in anyone's qv, so there is no admin to send to.", false],
    ['Send to Ana', 'Your admin removed you; this PC no longer follows their servers.', true],
    ['Send to Ana', "You use Ana's qv", false],
  ]);
  assert.deepStrictEqual(got.stopEarly, ['finished', 0, '{}', 'Nothing was recorded.']);
  assert.deepStrictEqual(got.full, {
    phase: 'finished', seconds: 120, fetches: 12, finalFetch: 120,
    rows: [
      { app: 'B', dests: [], more: 0, up: 100, down: 0, rules: [] },
      { app: 'A', dests: ['a', 'b', 'c'], more: 3, up: 10, down: 9, rules: ['r'] },
    ],
  });
  assert.strictEqual(got.fullHint, 'Recorded 120 seconds. Everything recorded is listed below.');
  assert.deepStrictEqual(got.inFlightAtLimit, [false, 'finishing', 'finished']);
  assert.deepStrictEqual(got.interrupted, [true, 'finished', 'record_interrupted', 1, 11]);
  assert.strictEqual(got.unreachable, 'core_unreachable');
  assert.strictEqual(got.notSubscribed, 'record_interrupted');
  assert.deepStrictEqual(got.capped, { rows: 200, truncated: 50, dests: 50, more: 12, second: { app: 'app1', path: 'direct', dests: [], bytes_up: 1, bytes_down: 1 }, note: 'hi', seconds: 30 });
  assert.ok(got.byteCap.bytes <= 196608 && got.byteCap.rows < 100 && got.byteCap.rows + got.byteCap.truncated === 100, JSON.stringify(got.byteCap));
  assert.strictEqual(got.byteCap.gap, 'record_interrupted');
  assert.strictEqual(got.empty, '{}');
  assert.deepStrictEqual(got.previewCapped, ['50 more apps were recorded but left out to keep the report small.']);
  assert.ok(got.noneRecorded.includes('No connections were recorded.') && got.noneRecorded.includes('Recording: 12 seconds of which apps connected where'));
  assert.deepStrictEqual(got.canSend, [true, false, false, false, false]);
  assert.deepStrictEqual(got.delivered, ['Sent to Ana', "Sent through another server (the one you use isn't reachable right now)", 'Saved; it will be sent when qv reconnects', "qv took the report but didn't say where it went"]);
  assert.deepStrictEqual(got.failures, [
    "This PC's qv is too old to send reports. Update qv first.", "This PC's qv is too old to send reports. Update qv first.",
    "This PC is no longer in anyone's qv, so there is no admin to send to.", 'Your admin removed you; this PC no longer follows their servers.',
    'qv refused the report as it is. Check the site and the note.', "Couldn't send: m", "Couldn't send: only_code",
  ]);
});
