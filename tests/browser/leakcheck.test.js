// The leak-check page in a real Chromium against the real `qv leakcheck` page server on
// loopback. The page's outside endpoints point at HTTPS fixtures of this test, which count
// requests; Chromium trusts their CA through the NSS database of its own HOME.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { configure, withPage, closeBrowser } = require('./browser');
const { makeCA, trustingHome, httpsFixture } = require('./endpoints');
const { startLeakcheck } = require('./leakcheck_run');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-lc-https-'));
const ca = makeCA(work, ['127.0.0.1', '::1']);
configure({ env: { HOME: trustingHome(path.join(work, 'home'), ca) } });

async function fixtures(over = {}) {
  const echo4 = await httpsFixture(ca, '127.0.0.1', over.echo4 || ((req, res) => res.end('203.0.113.7\n')));
  const echo6 = await httpsFixture(ca, '::1', (req, res) => { res.statusCode = 429; res.setHeader('Content-Type', 'text/html'); res.end('<html>slow down</html>'); });
  const trace = await httpsFixture(ca, '127.0.0.1', over.trace || ((req, res) => res.end('fl=1\nip=203.0.113.7\nloc=DE\nvisit_scheme=https\n')));
  // Where the reach probes would go: --no-reach must leave it untouched.
  const reach = await httpsFixture(ca, '127.0.0.1', (req, res) => res.end('{}'));
  return { echo4, echo6, trace, reach, all: [echo4, echo6, trace, reach] };
}

// The page's endpoints as the fixtures serve them. Nothing answers STUN here: the browser
// finds host candidates only.
function endpoints(fx) {
  return { echo_v4: fx.echo4.url, echo_v6: fx.echo6.url, stun: 'stun:127.0.0.1:9', trace: fx.trace.url, reach: fx.reach.url };
}

// A failed check must not leave the command waiting or a fixture holding the runner open.
function cleanup(t, fx, run) {
  t.after(() => {
    if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
    for (const s of fx.all) {
      s.closeAllConnections();
      s.close();
    }
  });
}

test.after(async () => {
  await closeBrowser();
  fs.rmSync(work, { recursive: true, force: true });
});

test('the page contacts nobody before the click, then fills every row; the terminal gets the report', async t => {
  const fx = await fixtures();
  const run = startLeakcheck(endpoints(fx), []);
  cleanup(t, fx, run);
  const url = await run.launched;
  await withPage('leakcheck-run', { viewport: { width: 1000, height: 900 } }, async page => {
    await page.goto(url);
    await page.waitForSelector('#run');
    assert.strictEqual(fx.all.reduce((n, s) => n + s.count, 0), 0, 'no fixture saw a request before the click');
    assert.match(await page.textContent('#disclosure'), /127\.0\.0\.1/);
    const posted = page.waitForRequest(r => r.url().includes('/report'));
    await page.click('#run');
    const report = JSON.parse((await posted).postData());
    assert.strictEqual(report.exit_v4, '203.0.113.7');
    assert.strictEqual(report.exit_v6_err, 'HTTP 429');
    assert.strictEqual(report.exit_v6, '');
    assert.deepStrictEqual(report.srflx, []);
    assert.strictEqual(report.exit_country, 'DE');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Check complete', null, { timeout: 150000 });
    assert.strictEqual(await page.locator('.row.pending').count(), 0, 'every skeleton row is filled');
    assert.ok(await page.locator('.row').count() > 10);
    assert.strictEqual(await page.locator('.dot.failed[data-probe="srflx"]').count() > 0, true, 'host candidates alone do not land');
    assert.match(await page.textContent('#fact-exit'), /203\.0\.113\.7 · Germany/);
    // The command ends once the answer is out; the page keeps showing the report.
    await run.done;
    assert.strictEqual(await page.textContent('#status'), 'Check complete');
    assert.strictEqual(await page.locator('.row.pending').count(), 0);
    if (process.env.QV_BROWSER_ARTIFACTS) {
      await page.screenshot({ path: path.join(process.env.QV_BROWSER_ARTIFACTS, 'leakcheck-complete.png'), fullPage: true });
    }
  });
  const res = await run.done;
  assert.strictEqual(res.code, 0, res.err);
  assert.match(res.out, /Contacted by the browser half: https:\/\/127\.0\.0\.1:\d+\/ , /);
  assert.match(res.out, /WHERE YOUR TRAFFIC GOES/);
  // Nothing was probed, so no reach outcome is counted, undetermined included.
  assert.match(res.out, /AI services: 0 reachable, 0 refused, 0 unreachable, 0 challenged, 0 undetermined\./);
  assert.strictEqual(fx.reach.count, 0, 'no reach probe was made');
  assert.match(res.out, /Nothing was stored: qv keeps no history of this check\.\n$/);
});

test('a report posted first elsewhere leaves the page with an expired check', async t => {
  const fx = await fixtures();
  const run = startLeakcheck(endpoints(fx), ['--json']);
  cleanup(t, fx, run);
  const url = await run.launched;
  const u = new URL(url);
  await withPage('leakcheck-expired', {}, async page => {
    await page.goto(url);
    const first = await fetch(u.origin + '/report?t=' + u.searchParams.get('t'), {
      method: 'POST', headers: { Origin: u.origin, 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.strictEqual(first.status, 200);
    const res = await run.done;
    assert.strictEqual(res.code, 0);
    const doc = JSON.parse(res.out);
    assert.strictEqual(typeof doc.findings, 'object', 'exactly one JSON document on stdout');
    assert.deepStrictEqual(doc.reach, { reachable: 0, refused: 0, undetermined: 0, unreachable: 0, challenged: 0 });
    assert.match(res.err, /^qv is about|^$/, 'nothing but the announcement on stderr');
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'This check has expired.', null, { timeout: 150000 });
    assert.match(await page.textContent('#tail'), /Run qv leakcheck again to start a new one\./);
  });
});

test('an answer short of one finding is refused as incomplete; zh-Hans gives a Chinese page', async t => {
  const fx = await fixtures();
  const run = startLeakcheck(endpoints(fx), ['--lang', 'zh-Hans']);
  cleanup(t, fx, run);
  const url = await run.launched;
  assert.match(url, /&lang=zh-Hans$/);
  await withPage('leakcheck-incomplete', {}, async page => {
    await page.route('**/report*', async route => {
      const resp = await route.fetch();
      const body = await resp.json();
      body.findings.pop();
      await route.fulfill({ response: resp, body: JSON.stringify(body) });
    });
    await page.goto(url);
    assert.strictEqual(await page.getAttribute('html', 'lang'), 'zh-Hans');
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('status').textContent.length > 0 &&
      !document.getElementById('status').textContent.includes('…'), null, { timeout: 150000 });
    assert.strictEqual(await page.textContent('#status'), '无法完成检查。');
    assert.match(await page.textContent('#tail'), /检查返回的结果不完整。/);
    assert.strictEqual(await page.locator('.row').count(), 0, 'no verdict is shown');
  });
  const res = await run.done;
  assert.strictEqual(res.code, 0);
  assert.match(res.out, /WHERE YOUR TRAFFIC GOES/, 'the terminal stays English');
});

test('an echo with an empty body and a trace that answers HTML are failed probes, not findings', async t => {
  const fx = await fixtures({
    echo4: (req, res) => res.end(''),
    trace: (req, res) => { res.setHeader('Content-Type', 'text/html'); res.end('<html><body>Just a moment...</body></html>'); },
  });
  const run = startLeakcheck(endpoints(fx), []);
  cleanup(t, fx, run);
  const url = await run.launched;
  await withPage('leakcheck-failed-probes', {}, async page => {
    await page.goto(url);
    const posted = page.waitForRequest(r => r.url().includes('/report'));
    await page.click('#run');
    const report = JSON.parse((await posted).postData());
    assert.strictEqual(report.exit_v4, '');
    assert.strictEqual(report.exit_v4_err, 'the echo returned an empty body');
    assert.strictEqual(report.trace_exit_v4, '');
    assert.strictEqual(report.exit_country, '');
    assert.strictEqual(report.trace_err, 'the trace endpoint returned nothing usable');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Check complete', null, { timeout: 150000 });
    assert.strictEqual(await page.locator('.dot.failed[data-probe="exit_v4"]').count() > 0, true);
    assert.strictEqual(await page.locator('.dot.failed[data-probe="trace"]').count() > 0, true);
  });
  const res = await run.done;
  assert.strictEqual(res.code, 0, res.err);
});

test('a trace that takes the request and never answers is a failed probe, and the check still ends', async t => {
  const fx = await fixtures({ trace: () => { /* holds the request open */ } });
  const run = startLeakcheck(endpoints(fx), []);
  cleanup(t, fx, run);
  const url = await run.launched;
  await withPage('leakcheck-silent-trace', {}, async page => {
    await page.goto(url);
    const posted = page.waitForRequest(r => r.url().includes('/report'), { timeout: 120000 });
    await page.click('#run');
    const report = JSON.parse((await posted).postData());
    assert.strictEqual(report.trace_exit_v4, '');
    assert.strictEqual(report.trace_err, 'no answer within 9s');
    assert.strictEqual(report.exit_v4, '203.0.113.7', 'the other probes keep their results');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Check complete', null, { timeout: 150000 });
    assert.strictEqual(await page.locator('.dot.failed[data-probe="trace"]').count() > 0, true);
  });
  const res = await run.done;
  assert.strictEqual(res.code, 0, res.err);
});
