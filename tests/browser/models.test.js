// The decisions of the servers, rules and panel pages, as their model modules make them.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', 'src', 'tray', 'webui', 'ui');
const load = name => import(path.join(UI, name));

const core = extra => ({ capabilities: [], core: Object.assign({ reachable: true }, extra) });

test('servers: readings, traffic state and the rows of a Core running another server', async () => {
  const S = await load('servers.model.js');
  const probes = [
    [undefined, null],
    [{ measured: false, error_code: 'core_unreachable' }, { text: 'not measured — could not measure (qv is off)', tone: 'grey' }],
    [{ measured: false, error_code: 'odd' }, { text: 'not measured — could not measure', tone: 'grey' }],
    [{ measured: true, reachable: true, rtt_ms: 41.7 }, { text: '41 ms', tone: '' }],
    [{ measured: true, reachable: false, error_code: 'refused' }, { text: 'connection refused (nothing is listening)', tone: 'red' }],
    [{ measured: true, reachable: false, error_code: 'odd' }, { text: 'unreachable', tone: 'red' }],
  ];
  for (const [probe, want] of probes) assert.deepStrictEqual(S.probePresentation({ probe }), want, JSON.stringify(probe));

  assert.strictEqual(S.endpointText('2001:db8::1', 443), '[2001:db8::1]:443');
  assert.strictEqual(S.endpointText('[2001:db8::1]', 443), '[2001:db8::1]:443');
  assert.strictEqual(S.endpointText('', 443), 'Link could not be parsed');
  assert.strictEqual(S.endpointText('a.example', 0), 'a.example');

  const states = [
    [{ running: 'B' }, { core: { reachable: 'yes' } }, { name: 'B' }, 'unconfirmed'],
    [{ running: ' b ' }, core(), { name: 'B' }, 'carrying'],
    [{ running: 'A' }, core(), { name: 'B' }, 'idle'],
    [{ running: '' }, core(), { name: 'B' }, 'unconfirmed'],
    [{ current_server_running: true }, core(), null, 'carrying'],
    [{ current_server_running: false }, core(), null, 'idle'],
    [{}, core(), null, 'unconfirmed'],
  ];
  for (const [list, status, entry, want] of states) assert.strictEqual(S.serverTrafficState(list, status, entry), want, JSON.stringify([list, entry]));

  const list = {
    servers: [
      { name: 'A', host: 'a.example', port: 443, current: true, probe: { measured: true, reachable: true, rtt_ms: 20 } },
      { name: 'B', host: 'b.example', port: 443, probe: { measured: true, reachable: false, error_code: 'timeout' } },
    ],
    running: 'B',
  };
  const status = core({ latency_ms: 88.9, tunnel_healthy: true, transport: 'reality://x@b.example:443' });
  const [a, b] = S.serverListSections(list, status).sections[0].rows;
  assert.strictEqual(a.badge, 'Selected');
  assert.deepStrictEqual(a.notes, [{ text: 'qv is actually using B right now.', tone: 'orange' }]);
  assert.strictEqual(a.reading.text, '20 ms', 'the selected row shows its test, not the live reading of another server');
  assert.strictEqual(a.dot, '');
  assert.strictEqual(b.reading.text, '88 ms');
  assert.strictEqual(b.reading.detail, 'reality://x', 'the transport without the server it names');
  assert.deepStrictEqual(b.notes, [{ text: 'in use right now, though another server is selected', tone: 'orange' }]);
  assert.strictEqual(b.button, 'Set as Selected');
  assert.strictEqual(b.dot, 'green');

  // no answering Core: nothing green, the test result in place of a live reading
  const off = S.serverListSections(list, { core: { reachable: false, latency_ms: 5 } }).sections[0].rows;
  assert.ok(off.every(r => r.dot === ''));
  assert.deepStrictEqual(off[0].notes, [{ text: 'Live readings are unavailable right now.', tone: 'grey' }]);
  assert.strictEqual(off[0].reading.text, '20 ms');
  // a switch in flight disables every button and names its target
  const busy = S.serverListSections(list, status, { switchingTo: 'B' }).sections[0].rows[1];
  assert.deepStrictEqual([busy.button, busy.buttonEnabled], ['Switching…', false]);
  // a tunnel that is down never shows its last latency on the line
  assert.deepStrictEqual(S.liveReading(core({ latency_ms: 70, tunnel_healthy: false }), {}), { line: "can't connect right now", tone: 'red', detail: 'last answered in 70 ms' });
  assert.strictEqual(S.serverListSections({ servers: [] }, status).empty, 'No servers yet. Add one to switch between exits.');
  // the administrator's servers in a group of their own
  const fleet = S.serverListSections({ servers: [{ name: 'C', host: 'c', fleet: 'from_admin' }] }, status).sections;
  assert.deepStrictEqual(fleet.map(s => [s.title, s.rows.length]), [['', 0], ['From your admin', 1]]);
});

test('servers: switch outcomes, edit menu, form checks and the fleet notice', async () => {
  const S = await load('servers.model.js');
  const outcomes = [
    [{ applied: true }, 'carrying', 'Selected server updated'],
    [{ outcome: 'rolled_back' }, 'carrying', 'Selected server updated'],
    [{ outcome: 'commit_failed' }, 'carrying', 'Saved, but not applied yet'],
    [{ applied: true }, 'idle', 'Switched'],
    [{}, 'idle', 'Saved, but not applied yet'],
    [{ outcome: 'arm_failed' }, 'idle', 'Saved, but not applied yet'],
  ];
  for (const [answer, traffic, title] of outcomes) assert.strictEqual(S.switchOutcome(answer, traffic, 'B', 'b.example').title, title, JSON.stringify([answer, traffic]));
  assert.match(S.switchOutcome({ outcome: 'rollback_failed' }, 'idle', 'B', 'b.example').text, /^Saved B \(b\.example\) as your server\. .*Run `qv down && qv up` in Terminal/);
  assert.match(S.switchOutcome({}, 'idle', 'B', '').text, /^Saved B as your server, but qv could not tell/);
  assert.strictEqual(S.switchQuestion('idle', 'B', 'b.example').text.split('\n\n')[0], 'Switch your exit to B (b.example)?');

  const edit = { capabilities: ['servers_edit'] };
  assert.deepStrictEqual(S.editMenuItems(edit, { editable: true, current: true }).map(i => [i.id, i.enabled]), [['replace', true], ['remove', false]]);
  assert.deepStrictEqual(S.editMenuItems({ capabilities: ['servers_rename'] }, { editable: true }), []);
  assert.deepStrictEqual(S.editMenuItems(edit, { editable: true, fleet: 'from_admin' }), []);

  const links = [
    ['', '', false, 'link'],
    ['vless://x', '', false, 'link'],
    [' qv://x ', '', false, null],
    ['brook://x', 'ss://y', false, 'udp'],
    ['qvlink://x', 'qv://y', true, 'udp'],
    ['qvlink://x', '', true, null],
  ];
  for (const [link, udp, clear, field] of links) assert.strictEqual((S.validateServerLinkDraft(link, udp, clear) || {}).field || null, field, JSON.stringify([link, udp, clear]));
  assert.strictEqual(S.validateServerNameDraft('x'.repeat(32)), null);
  assert.strictEqual(S.validateServerNameDraft('x'.repeat(33)), 'Use at most 32 characters.');
  assert.strictEqual(S.validateServerNameDraft('to kyo'), 'Use only letters, digits, dots, underscores or hyphens.');
  assert.strictEqual(S.validateServerNameDraft('  '), 'Enter a name.');

  const shared = { fleet: 'shared' };
  assert.strictEqual(S.fleetChangeNotice(shared, { fleet_members: 3 }), 'Family and friends use this server too. The change is sent to 3 people.');
  assert.strictEqual(S.fleetChangeNotice(shared, { fleet_members: 1 }), 'Family and friends use this server too. The change is sent to 1 person.');
  assert.strictEqual(S.fleetChangeNotice({}, { fleet_members: 3 }), '');
  assert.match(S.removeQuestion('idle', 'B', '', S.fleetChangeNotice(shared, { fleet_members: 3 })).text, /paste the link again\.\n\nFamily and friends .* 3 people\.$/);

  assert.strictEqual(S.addOutcome({ moved: true, move_recovery: true }, 'B', { outcome: 'rolled_back' }, false).text, 'Saved the new address for B. qv will retry it if the tunnel stays down.');
  assert.deepStrictEqual(S.addOutcome({}, 'B', { applied: true, name: 'B', host: 'b.example' }, false), { title: 'Switched', text: 'Added B. Your traffic now leaves from B (b.example).' });
  assert.strictEqual(S.addOutcome({}, 'B', null, true).title, 'Added');

  assert.strictEqual(S.autoSwitchRow({ auto_switch: true, servers: [] }, { capabilities: [] }), null);
  assert.deepStrictEqual(S.autoSwitchRow({ auto_switch: false, servers: [{}] }, { capabilities: ['servers_auto_switch'] }).enabled, false);
});

test('rules: usage, the split bar, the removals kept and the rows a Core describes', async () => {
  const R = await load('rules.model.js');
  assert.deepStrictEqual(R.trafficSplit({ proxy_conns: 30, direct_conns: 10 }), { tunnel: 75, direct: 25 });
  assert.strictEqual(R.trafficSplitText({ proxy_conns: 30, direct_conns: 10 }), '75% through the tunnel · 25% direct');
  for (const c of [null, { proxy_conns: 30 }, { proxy_conns: 0, direct_conns: 0 }]) assert.strictEqual(R.trafficSplit(c), null);
  const usage = [[null, ''], [0, ''], [999, '999 uses'], [1234, '1.2k uses'], [1000, '1.0k uses']];
  for (const [hits, want] of usage) assert.strictEqual(R.ruleUsageText(hits), want);

  let pending = [];
  for (let i = 0; i < 17; i++) pending = R.addPendingRemoval(pending, { kind: 'direct', pattern: 'r' + i + '.example', position: 0, app: '' });
  assert.strictEqual(pending.length, 16);
  assert.ok(!pending.some(p => p.pattern === 'r0.example'), 'the first removal is no longer offered');
  assert.deepStrictEqual(R.prunePendingRemovals(pending, [{ kind: 'direct', pattern: 'R5.example' }]).length, 15);
  const placed = R.ruleTableEntries([{ pattern: 'a' }, { pattern: 'b' }], [{ pattern: 'x', position: 9 }, { pattern: 'y', position: 1 }]);
  assert.deepStrictEqual(placed.map(e => (e.row || e.removed).pattern), ['a', 'y', 'b', 'x']);

  const list = {
    direct: ['*.a.example', 'b.example', 'p1.example'],
    proxy: ['x.a.example', '1.2.3.4'],
    custom: ['*.a.example', 'b.example'],
    groups: [{ name: 'g', title: 'G', state: 'partial', installed: 1, total: 3, domains: ['p1.example', 'p2.example', 'p3.example'] }],
    global: false,
    review: { findings: [{ kind: 'direct', rule: 'B.example', class: 'dead', summary: 'never matched' }] },
  };
  const noCore = R.ruleRows(list, { core: { reachable: false } });
  assert.ok(noCore.every(r => r.hits === null && r.failure === null));
  assert.ok(noCore.some(r => r.pattern === 'p1.example'), 'a rule of a preset that is mostly off is listed as the user\'s');
  const status = core({
    rule_hits: [{ kind: 'direct', rule: '*.A.example', attempts: 4, total: 1234 }, { kind: 'direct', rule: '*.a.example', attempts: 1, total: 0 }],
    rule_history_usable: true,
    failing_rules: [{ kind: 'proxy', rule: 'x.a.example', attempts: 4, failures: 1 }],
  });
  const rows = R.ruleRows(list, status);
  assert.deepStrictEqual(rows.map(r => r.pattern), ['b.example', 'x.a.example', '1.2.3.4', '*.a.example', 'p1.example'], 'findings, then failures, then by name');
  const byName = Object.fromEntries(rows.map(r => [r.pattern, r]));
  assert.strictEqual(byName['*.a.example'].hits, 1234);
  assert.strictEqual(byName['p1.example'].hits, 0, 'a Core that answered and never saw the rule');
  assert.strictEqual(byName['x.a.example'].role, 'Taken out of *.a.example');
  assert.strictEqual(byName['1.2.3.4'].role, '');
  assert.deepStrictEqual(R.ruleRowDetail(byName['x.a.example']), { text: '25% of recent connections failed', red: true });
  assert.deepStrictEqual(R.ruleRowRemedy(byName['x.a.example']).title, 'Try Going Direct');
  assert.deepStrictEqual(R.ruleRowRemedy(byName['b.example']).title, 'Remove');
  assert.strictEqual(R.ruleWindowCaveatNote({}, null), 'Rules have not been checked: this version of qv does not check them, and qv is off, so it could not see which rules are failing.');
  assert.strictEqual(R.ruleWindowCaveatNote(list, R.answeringCore(status)), '');

  const shared = R.sharedRuleSection({ shared_direct: ['s.example'], shared_proxy: ['t.example'] }, status, 't.');
  assert.deepStrictEqual(shared.rows.map(r => [r.pattern, r.removable, r.direction]), [['t.example', false, 'Through tunnel']]);
  assert.strictEqual(R.ruleRowRemedy(shared.rows[0]), null);
  assert.strictEqual(R.sharedRuleSection({ shared_direct: ['s.example'] }, status, 'zzz'), null);

  const presets = R.ruleGroupRows(
    { direct: ['p1.example'], groups: [list.groups[0], { name: 'apple', title: 'Apple', state: 'partial', installed: 2, total: 3, domains: ['i.example', 'j.example', 'k.example'] }] },
    core({ failing_rules: [{ kind: 'direct', rule: 'p1.example', attempts: 2, failures: 2 }] }),
    '',
  );
  assert.deepStrictEqual(presets.map(p => [p.name, p.reading, p.trailing.map(t => t.text).join(' · ')]), [
    ['g', 'mostlyOff', '1 failed'],
    ['apple', 'mixed', '2 of 3 on'],
  ]);
  const one = R.ruleGroupRows({ direct: ['i.example', 'j.example'], review: { findings: [{ rule: 'j.example', class: 'dead' }] }, groups: [{ name: 'apple', title: 'Apple', state: 'partial', installed: 2, total: 3, domains: ['i.example', 'j.example', 'k.example'] }] }, null, 'icloud');
  assert.deepStrictEqual(one.map(p => [p.colour, p.trailing.map(t => t.text).join(' · '), p.domains[1].note]), [['#8e8e93', 'On except k.example · 1 never used', 'never used']], 'matched by its subtitle');
});

test('rules: the form check lets addresses and prefixes through, and force only for the very pattern refused', async () => {
  const R = await load('rules.model.js');
  const cases = [
    ['', 'Enter a domain, for example *.example.com'],
    ['a b.example', 'Domains cannot contain spaces'],
    ['"a.example"', 'Leave out the quotes — qv adds them itself'],
    ['*.Example.COM', null],
    ['localhost', 'localhost is not a domain'],
    ['.a.example', '.a.example is not a domain'],
    ['a..example', 'a..example is not a domain'],
    ['a_b.example', 'a_b.example is not a domain'],
    ['1.2.3.4', null],
    ['1.2.3.0/24', null],
    ['2001:db8::/32', null],
    ['::1', null],
    ['1.2.3.0/33', '1.2.3.0/33 is not a domain'],
    ['2001:db8::1/129', '2001:db8::1/129 is not a domain'],
    ['1.2.3/24', '1.2.3/24 is not a domain'],
    ['a.example/x', 'a.example/x is not a domain'],
  ];
  for (const [text, want] of cases) assert.strictEqual(R.validateRulePattern(text), want, text);
  assert.strictEqual(R.addForce(true, '*.example.com', '*.example.com'), true);
  assert.strictEqual(R.addForce(true, 'other.example', '*.example.com'), false);
  assert.strictEqual(R.addForce(false, '*.example.com', '*.example.com'), false);
  assert.strictEqual(R.changeBanner({}, 't').reconnect, true, 'a missing requires_restart asks to reconnect');
  assert.strictEqual(R.changeBanner({ requires_restart: 0 }, 't').reconnect, true);
  assert.strictEqual(R.changeBanner({ requires_restart: false }, 't').reconnect, false);
  assert.strictEqual(R.changeBanner({ requires_restart: false }, 't', { flip: true }), null);
});

test('site check: the target of a search text and what the answer says', async () => {
  const C = await load('sitecheck.model.js');
  const targets = [
    ['https://Www.Example.com/path?q=1', 'www.example.com'],
    ['*.example.com', 'example.com'],
    ['example', ''],
    ['a b.example', ''],
    ['x'.repeat(250) + '.com', ''],
  ];
  for (const [text, want] of targets) assert.strictEqual(C.siteCheckTarget(text), want, text);
  const odd = C.siteCheckPresentation({ domain: 'a.example', tcp: { effective: 'tunnel', source: 'quantum' } });
  assert.strictEqual(odd.reason, 'Decided by quantum.');
  assert.deepStrictEqual(odd.suggestion, { kind: 'direct', domain: 'a.example', button: 'Make it go direct' });
  const blocked = C.siteCheckPresentation({ target: 'a.example', tcp: { effective: 'blocked', source: 'default', blocked_by: 'killswitch' } });
  assert.strictEqual(blocked.headline, 'a.example is blocked right now');
  assert.strictEqual(blocked.reason, 'No rule matches it, so it goes through the tunnel. The tunnel is down, so qv blocks it instead of letting it out with your real IP.');
  assert.strictEqual(blocked.suggestion, null, 'no rule is suggested without a domain');
  assert.strictEqual(C.siteCheckPresentation({ domain: 'nas.lan', tcp: { effective: 'direct', source: 'private' } }).suggestion, null);
  assert.strictEqual(C.siteCheckPresentation({ ip: '1.2.3.4', tcp: { effective: 'direct', source: 'user_direct_ip', rule: '1.2.3.0/24' } }).reason, 'Because of your rule 1.2.3.0/24.');
  assert.strictEqual(C.siteCheckFailureText({ status: 503 }), 'qv is not running, so it cannot say where a site goes.');
  assert.strictEqual(C.siteCheckFailureText({ code: 'guardian_unavailable' }), 'Could not ask qv: guardian_unavailable');
});

test('panel: display, ping, speed, banner and the cards that depend on protection', async () => {
  const P = await load('panel.model.js');
  const displays = [
    [null, 'unreadable'],
    [{ display: 'dns_not_managed' }, 'protected'],
    [{ display: 'weird', protection_state: 'needs_attention' }, 'repair_required'],
    [{ core: { reachable: 'true' } }, 'core_status_unavailable'],
    [{ core: { reachable: false } }, 'core_unavailable'],
    [{ core: { reachable: true } }, 'core_status_unavailable'],
    [{ core: { reachable: true, tunnel_healthy: false } }, 'tunnel_down'],
    [{ core: { reachable: true, tunnel_healthy: true } }, 'protected'],
  ];
  for (const [status, want] of displays) assert.strictEqual(P.panelDisplay(status), want, JSON.stringify(status));

  const protectedAt = ms => ({ display: 'protected', core: { reachable: true, tunnel_healthy: true, latency_ms: ms } });
  const pings = [[0, 'grey', '—'], [149, 'green', '149 ms'], [150, 'yellow', '150 ms'], [399, 'yellow', '399 ms'], [400, 'red', '400 ms']];
  for (const [ms, dot, text] of pings) assert.deepStrictEqual([P.pingRow(protectedAt(ms)).dot, P.pingRow(protectedAt(ms)).text], [dot, text], String(ms));

  const speeds = [[999999, '999', 'kB/s'], [1000000, '1.0', 'MB/s'], [9960000, '10.0', 'MB/s'], [10400000, '10', 'MB/s'], [-1, '—', ''], [NaN, '—', ''], [Infinity, '—', ''], [undefined, '—', ''], [0, '0', 'kB/s']];
  for (const [v, value, unit] of speeds) assert.deepStrictEqual(P.speedText(v), { value, unit }, String(v));

  // protection off: switch off, ping dimmed with "—", speed still real, apps dimmed
  const off = { display: 'off', capabilities: ['apps', 'rules', 'servers'], core: { reachable: false } };
  assert.strictEqual(P.protectionCard(off, {}, 0).on, false);
  assert.deepStrictEqual([P.pingRow(off).text, P.pingRow(off).dimmed], ['—', true]);
  assert.strictEqual(P.speedCard({ up: 5000, down: 2e6 }).download.value, '2.0');
  assert.deepStrictEqual([P.appsCard(off, undefined, 0).dimmed, P.appsCard(off, undefined, 0).note], [true, 'Only while qv is protecting']);
  const apps = l => l.find(x => x.key === 'apps').enabled;
  assert.strictEqual(apps(P.launchers(off, null)), false);
  assert.strictEqual(apps(P.launchers({ ...off, capabilities: [...off.capabilities, 'apps_sockets'] }, null)), true);
  assert.strictEqual(P.wantsActiveApps(off, true), false);

  // a failure outranks a tunnel that is down; a running recovery disables the switch
  const down = { display: 'tunnel_down' };
  assert.strictEqual(P.panelBanner(down, { failure: 'native.quit' }, 0).title, 'Last operation failed');
  assert.deepStrictEqual(P.panelBanner(down, {}, 0).actions.map(a => a.id), ['reconnect']);
  const running = { display: 'protected', recovery: { state: 'running', stage: 'verify' } };
  assert.deepStrictEqual([P.panelBanner(running, {}, 0).title, P.panelBanner(running, {}, 0).text], ['Reconnecting', 'Verifying protection']);
  assert.strictEqual(P.protectionCard(running, {}, 0).disabled, true);
  const captive = { recovery: { state: 'failed', reason: 'underlay_changed', last_error_code: 'transport_unavailable' } };
  assert.deepStrictEqual(P.panelBanner(captive, {}, 0).actions.map(a => a.id), ['wifi', 'details']);
  const hold = { display: 'off', capabilities: ['maintenance_hold'], maintenance_hold: { reason: 'upgrade', expires_at: new Date(100 * 60000 + 30000).toISOString() } };
  assert.strictEqual(P.panelBanner(hold, {}, 98 * 60000).text, 'Paused for updating qv (upgrade) — up to 2 min');
  assert.strictEqual(P.protectionCard(hold, {}, 98 * 60000).subtitle, 'Paused');
});

test('panel: top applications, the family row, routing and the quit key', async () => {
  const P = await load('panel.model.js');
  const rows = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((app, i) => ({ app, bytes_up: 600, bytes_down: 0, bytes_up_rate: i * 1000, bytes_down_rate: 0 }));
  rows.push({ app: 'a', bytes_up: 60000 * 2, bytes_down: 0 });
  const report = { subscribed: true, report: { groups: [{ path: 'tunnel', rows: rows.slice(0, 7) }, { path: 'direct', rows: rows.slice(7) }, { path: 'other', rows: [{ app: 'z', bytes_up_rate: 1e9 }] }] } };
  const top = P.activeApps(report).rows;
  assert.deepStrictEqual(top.map(r => r.name), ['g', 'f', 'e', 'd', 'a'], 'the five highest current rates, a tie in the order they came; a has its minute of direct bytes added');
  assert.strictEqual(top[4].path, 'direct');
  assert.strictEqual(top[4].hover, 'tunnel: 600, direct: 120000');
  assert.strictEqual(top[0].up, '↑ 6 k');
  assert.deepStrictEqual(P.activeApps({ subscribed: false }), { text: 'Collecting…' });
  assert.deepStrictEqual(P.activeApps('unreadable'), { text: 'Could not read traffic by app' });
  assert.deepStrictEqual(P.activeApps({ subscribed: true, report: { groups: [] } }), { text: 'No traffic in the last minute' });

  const fleet = { capabilities: ['fleet'] };
  assert.strictEqual(P.familyRow(fleet, { initialized: false }, null).text, 'Only this PC');
  assert.strictEqual(P.familyRow(fleet, { member_of: 'Zoë' }, null).text, "Using Zoë's qv");
  assert.strictEqual(P.familyRow(fleet, { initialized: true }, null).text, '—');
  const members = { member_views: [{ devices: [{ state: 'offline' }, {}] }, { revoked: true, devices: [{}] }] };
  assert.deepStrictEqual(P.familyRow(fleet, { initialized: true }, members), { title: 'Family & Devices', text: '1 person · 2 devices', offline: '1 offline' });
  assert.strictEqual(P.familyRow({ capabilities: [] }, { initialized: true }, members), null);

  const rules = { global: true, direct: ['a.example'], custom: ['a.example'], proxy: ['b.example', 'c.example'], groups: [{ state: 'on' }, { state: 'off' }] };
  const st = core({ failing_rules: [{}, {}] });
  assert.deepStrictEqual(P.routingCard(rules, { ...st, display: 'protected' }), { title: 'Routing', mode: 'Global', summary: 'Direct 1 · Tunnel 2 · Presets 1', failing: '2 failing' });
  assert.strictEqual(P.routingCard(null, null).mode, '—');

  const key = (k, m = {}) => P.isQuitKey({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...m });
  assert.deepStrictEqual([key('q', { ctrlKey: true }), key('Q', { metaKey: true }), key('q', { ctrlKey: true, shiftKey: true }), key('q')], [true, true, false, false]);
});
