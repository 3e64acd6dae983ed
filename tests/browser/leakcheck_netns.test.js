// The leak-check page on a host behind real routers, in network namespaces of this test:
// Chromium and `qv leakcheck` run on the host, the HTTPS echoes, the trace and coturn on an
// "internet" namespace past an nftables masquerade router, so each endpoint sees the
// router's address and the browser's server-reflexive candidate is real. A second router,
// chosen by an `ip rule ... ipproto udp`, then takes UDP out another way: a real WebRTC leak.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const readline = require('node:readline');
const { configure, withPage, closeBrowser } = require('./browser');
const { makeCA, trustingHome, startSTUN } = require('./endpoints');
const { startLeakcheck } = require('./leakcheck_run');

// Every name carries the pid: other runs of this test may share the machine.
const pid = process.pid;
const ns = { host: `qvlc-h-${pid}`, nat: `qvlc-n-${pid}`, udp: `qvlc-u-${pid}`, net: `qvlc-i-${pid}` };
const dev = suffix => `lc${pid}${suffix}`;
const NAT_V4 = '198.51.100.1', NAT_V6 = '2001:db8:51::1', UDP_EXIT = '192.0.2.1';
const NET_V4 = '198.51.100.2', NET_V6 = '2001:db8:51::2';

function sh(script) {
  execFileSync('sh', ['-ec', script], { stdio: ['ignore', 'ignore', 'pipe'] });
}
function deleteNamespaces() {
  for (const n of Object.values(ns)) {
    try { execFileSync('ip', ['netns', 'del', n], { stdio: 'ignore' }); } catch (e) { /* not there */ }
  }
}

function addNamespaces() {
  sh(`
for x in ${Object.values(ns).join(' ')}; do
  ip netns add $x
  ip -n $x link set lo up
  # Replies come back over the other router's link; no strict source check drops them.
  ip netns exec $x sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  # No duplicate-address detection: each link's link-local address is final when it comes, not a
  # second or more later, when the browser may already have requests in flight.
  ip netns exec $x sysctl -qw net.ipv6.conf.default.accept_dad=0
done
`);
}

// Chromium fails what it has in flight when it sees an address come or change: every namespace
// stands still before it starts.
function waitSettled() {
  const settled = path.join(__dirname, '..', 'support', 'netns_settled.sh');
  for (const n of Object.values(ns)) execFileSync('ip', ['netns', 'exec', n, 'sh', settled], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Every change of the host's links, addresses, routes and rules, as `ip monitor` saw it and
// when: a failed run shows whether the network moved under the browser.
function watchHost() {
  const child = spawn('ip', ['-ts', '-n', ns.host, 'monitor', 'all'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', l => lines.push(l));
  return { child, lines };
}

// host ─ nat router ─ internet, and host ─ udp router ─ internet.
function buildNetwork() {
  const h = ns.host, n = ns.nat, u = ns.udp, i = ns.net;
  sh(`
ip link add ${dev('ha')} netns ${h} type veth peer name ${dev('na')} netns ${n}
ip link add ${dev('nb')} netns ${n} type veth peer name ${dev('ia')} netns ${i}
ip link add ${dev('hu')} netns ${h} type veth peer name ${dev('ua')} netns ${u}
ip link add ${dev('ub')} netns ${u} type veth peer name ${dev('ib')} netns ${i}
ip -n ${h} addr add 10.71.1.2/24 dev ${dev('ha')}
ip -n ${h} addr add fd71:1::2/64 dev ${dev('ha')} nodad
ip -n ${h} addr add 10.71.2.2/24 dev ${dev('hu')}
ip -n ${n} addr add 10.71.1.1/24 dev ${dev('na')}
ip -n ${n} addr add fd71:1::1/64 dev ${dev('na')} nodad
ip -n ${n} addr add ${NAT_V4}/24 dev ${dev('nb')}
ip -n ${n} addr add ${NAT_V6}/64 dev ${dev('nb')} nodad
ip -n ${u} addr add 10.71.2.1/24 dev ${dev('ua')}
ip -n ${u} addr add ${UDP_EXIT}/24 dev ${dev('ub')}
ip -n ${i} addr add ${NET_V4}/24 dev ${dev('ia')}
ip -n ${i} addr add ${NET_V6}/64 dev ${dev('ia')} nodad
ip -n ${i} addr add 192.0.2.2/24 dev ${dev('ib')}
for d in ${dev('ha')} ${dev('hu')}; do ip -n ${h} link set $d up; done
for d in ${dev('na')} ${dev('nb')}; do ip -n ${n} link set $d up; done
for d in ${dev('ua')} ${dev('ub')}; do ip -n ${u} link set $d up; done
for d in ${dev('ia')} ${dev('ib')}; do ip -n ${i} link set $d up; done
ip -n ${h} route add default via 10.71.1.1
ip -n ${h} -6 route add default via fd71:1::1
ip -n ${h} route add default via 10.71.2.1 table 200
# The udp router reaches the host's other address through its own link, the rest past its uplink.
ip -n ${u} route add 10.71.1.0/24 via 10.71.2.2
ip -n ${u} route add default via 192.0.2.2
for r in ${n} ${u}; do
  ip netns exec $r sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
done
ip netns exec ${n} nft -f - <<NFT
table inet qvnat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "${dev('nb')}" masquerade
  }
}
NFT
ip netns exec ${u} nft -f - <<NFT
table inet qvnat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "${dev('ub')}" masquerade
  }
}
NFT
`);
}

// The HTTPS endpoints in the internet namespace; resolves with their URLs and their hits.
function startEndpoints(ca) {
  const child = spawn('ip', ['netns', 'exec', ns.net, process.execPath, path.join(__dirname, 'endpoints_main.js'),
    JSON.stringify({ certFile: ca.certFile, keyFile: ca.keyFile, v4: NET_V4, v6: NET_V6 })],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const hits = [];
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', line => {
      const m = JSON.parse(line);
      if (m.ready) resolve({ child, urls: m.ready, hits });
      if (m.hit) hits.push(m);
    });
    child.on('exit', code => reject(new Error('the endpoints ended with ' + code)));
  });
}

// The host reaches both echoes from its namespace before any page runs: on a loaded machine the
// first connection over a network just built can fail while the kernel still settles it.
async function waitReachable(urls) {
  for (const u of [urls.echo_v4, urls.echo_v6]) {
    const { hostname, port } = new URL(u);
    const host = hostname.replace(/^\[|\]$/g, '');
    const probe = `const s = require('net').connect({ host: ${JSON.stringify(host)}, port: ${port} }, () => { s.destroy(); process.exit(0); });` +
      `s.on('error', () => process.exit(1)); setTimeout(() => process.exit(1), 2000);`;
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        execFileSync('ip', ['netns', 'exec', ns.host, process.execPath, '-e', probe], { stdio: 'ignore' });
        break;
      } catch (e) {
        if (Date.now() > deadline) throw new Error(`the host namespace cannot reach ${u}`);
        await new Promise(r => setTimeout(r, 200));
      }
    }
  }
}

// Only a run that is not root skips; as root a missing program fails the run.
const why = process.getuid() !== 0 ? 'needs root' : '';
const missing = ['/usr/sbin/ip', '/usr/sbin/nft', '/usr/bin/turnserver', '/usr/bin/certutil'].find(p => !fs.existsSync(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-lc-netns-'));
let endpoints, stun, hostEvents, browserStarted;

test.before(async () => {
  if (why) return;
  if (missing) throw new Error(`${missing} is not installed (scripts/bootstrap.sh)`);
  deleteNamespaces();
  addNamespaces();
  hostEvents = watchHost();
  buildNetwork();
  waitSettled();
  const ca = makeCA(work, [NET_V4, NET_V6]);
  const wrapper = path.join(work, 'chromium-on-host');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec /usr/sbin/ip netns exec ${ns.host} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  configure({ executablePath: wrapper, env: { HOME: trustingHome(path.join(work, 'home'), ca) } });
  endpoints = await startEndpoints(ca);
  await waitReachable(endpoints.urls);
  stun = await startSTUN(work, NET_V4, 3478, ['ip', 'netns', 'exec', ns.net]);
});

test.after(async () => {
  await closeBrowser();
  if (hostEvents) hostEvents.child.kill('SIGTERM');
  if (stun) stun.stop();
  if (endpoints) endpoints.child.kill('SIGTERM');
  deleteNamespaces();
  fs.rmSync(work, { recursive: true, force: true });
});

// One run of the page on the host; check(run) judges what the page posted and the answer it got.
// A failed run ends its `qv leakcheck` and says what the command, the page, Chromium and the
// endpoints saw, and what changed in the host's network meanwhile.
async function runPage(name, check) {
  endpoints.hits.splice(0);
  const run = startLeakcheck(Object.assign({ stun: stun.url }, endpoints.urls), [], ['ip', 'netns', 'exec', ns.host]);
  const seen = [], failed = [];
  // The first run shows the network's whole life, from its building on.
  const since = browserStarted ? hostEvents.lines.length : 0;
  let posted, answer, status = '';
  try {
    const url = await run.launched;
    const sessions = stun.sessions();
    if (!browserStarted) browserStarted = new Date().toISOString();
    await withPage(name, {}, async page => {
      page.on('console', m => seen.push(m.type() + ': ' + m.text()));
      page.on('pageerror', e => seen.push('pageerror: ' + e.message));
      page.on('requestfailed', r => failed.push(`${new Date().toISOString()} ${r.method()} ${r.url()}: ${r.failure() ? r.failure().errorText : '?'}`));
      try {
        await page.goto(url);
        await page.waitForSelector('#run');
        assert.strictEqual(endpoints.hits.length, 0, 'no endpoint saw a request before the click');
        assert.strictEqual(stun.sessions(), sessions, 'the STUN server saw nothing before the click');
        const report = page.waitForRequest(r => r.url().includes('/report'), { timeout: 120000 });
        const judged = page.waitForResponse(r => r.url().includes('/report'), { timeout: 120000 });
        await page.click('#run');
        posted = JSON.parse((await report).postData());
        answer = await (await judged).json();
        await page.waitForFunction(() => document.getElementById('status').textContent === 'Check complete', null, { timeout: 120000 });
        answer.headTitle = (await page.locator('#head-title').count()) ? await page.textContent('#head-title') : '';
        answer.leakChip = await page.textContent('#chips .chip:first-child');
      } finally {
        status = await page.textContent('#status', { timeout: 2000 }).catch(() => '?');
      }
    });
    const res = await run.done;
    assert.strictEqual(res.code, 0, res.err);
    assert.ok(stun.sessions() > sessions, 'the STUN server answered the browser');
    check({ posted, answer, hits: endpoints.hits.slice(), out: res.out });
  } catch (err) {
    if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
    const res = await run.done;
    err.message += `\npage status: ${JSON.stringify(status)}\nposted: ${JSON.stringify(posted)}\nanswer: ${JSON.stringify(answer)}` +
      `\nendpoint hits: ${JSON.stringify(endpoints.hits)}` +
      `\nrequests Chromium failed:\n${failed.join('\n') || '(none)'}\npage console:\n${seen.join('\n')}` +
      `\nthe host's network, changes since ${since ? 'this run began' : 'it was built'} (the browser started ${browserStarted}):\n` +
      `${hostEvents.lines.slice(since).join('\n') || '(none)'}` +
      `\nqv leakcheck (exit ${res.code}, signal ${run.child.signalCode}):\n${res.out}\n${res.err}` +
      `\ncoturn's last lines:\n${stun.log().split('\n').slice(-15).join('\n')}`;
    throw err;
  }
}

const finding = (answer, id) => answer.findings.find(f => f.id === id);

test('behind one router every endpoint sees the router: exit, trace and srflx agree', { skip: why || false }, async () => {
  await runPage('leakcheck-one-router', ({ posted, answer, hits }) => {
    assert.strictEqual(posted.exit_v4, NAT_V4);
    assert.strictEqual(posted.exit_v6, NAT_V6);
    assert.strictEqual(posted.trace_exit_v4, NAT_V4);
    assert.deepStrictEqual(posted.srflx, [NAT_V4]);
    assert.deepStrictEqual(hits.map(h => h.from).sort(), [NAT_V6, NAT_V4, NAT_V4].sort());
    // No tunnel of a known kind carries this host: agreement is reported, neither a leak nor a clean bill.
    const webrtc = finding(answer, 'webrtc_srflx');
    assert.strictEqual(webrtc.verdict, 'not checked');
    assert.match(webrtc.summary, /WebRTC and HTTP both left from 198\.51\.100\.1\b/);
    assert.strictEqual(answer.anomaly_count, 0);
  });
});

test('with UDP leaving by a second router WebRTC leaks, and the page head counts it', { skip: why || false }, async () => {
  sh(`ip -n ${ns.host} rule add ipproto udp lookup 200 pref 100`);
  try {
    await runPage('leakcheck-udp-router', ({ posted, answer, out }) => {
      assert.strictEqual(posted.exit_v4, NAT_V4, 'HTTP still leaves by the first router');
      assert.deepStrictEqual(posted.srflx, [UDP_EXIT]);
      const webrtc = finding(answer, 'webrtc_srflx');
      assert.strictEqual(webrtc.verdict, 'bad');
      assert.match(webrtc.summary, new RegExp(`WebRTC reached the internet from ${UDP_EXIT.replace(/\./g, '\\.')}, but HTTP traffic left from ${NAT_V4.replace(/\./g, '\\.')}`));
      assert.ok(answer.anomaly_count >= 1);
      assert.match(answer.leakChip, new RegExp(`^${answer.anomaly_count} leaks?$`));
      assert.match(answer.headTitle, /leaks? found/);
      assert.match(out, new RegExp(`${answer.anomaly_count} leak\\(s\\) in the traffic path`));
    });
  } finally {
    sh(`ip -n ${ns.host} rule del ipproto udp lookup 200 pref 100`);
  }
});
