// The page kit in Chromium: its modules served at the private origin as the host serves them
// (here from the source folder through a route of the test), driven through its three
// transports: a fixture, no shell at all, and a web view whose replies the test controls.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withPage, closeBrowser } = require('./browser');
const { ORIGIN, serveUI } = require('./ui_origin');

async function serveKit(page, { before } = {}) {
  await serveUI(page);
  if (before) await page.addInitScript(before);
}

test.after(closeBrowser);

test('hello.html through the fixture and outside any shell', async () => {
  await withPage('kit-hello', {}, async page => {
    await serveKit(page, { before: () => { window.qvFixture = { 'guardian.rules': { rules: [{}, {}] } }; } });
    await page.goto(ORIGIN + '/hello.html');
    await page.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await page.textContent('#body'), '2 rules', 'a rules list counts when the answer has one');
  });
  await withPage('kit-no-shell', {}, async page => {
    await serveKit(page);
    await page.goto(ORIGIN + '/hello.html');
    await page.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await page.textContent('#body'), 'no_shell');
  });
});

test('the bridge object: contract check, failed replies, fixture keys and the web view pairing', async () => {
  await withPage('kit-bridge', {}, async page => {
    await serveKit(page);
    await page.goto(ORIGIN + '/blank.html');
    const got = await page.evaluate(async () => {
      const { createBridge, platformTransport, webviewTransport } = await import('./bridge.js');
      const contract = await (await fetch('bridge-contract.json')).json();
      const fail = async p => p.then(r => ({ result: r }), e => ({ code: e.code, message: e.message, status: e.status }));
      const out = {};

      out.noShell = await fail(createBridge(platformTransport({}), contract).call('guardian.status'));
      let posted = 0;
      const spy = createBridge(async () => { posted++; return { ok: true, result: 1 }; }, contract);
      out.unknown = await fail(spy.call('guardian.Status'));
      out.posted = posted;
      out.noOk = await fail(createBridge(async () => ({ result: 1 }), contract).call('guardian.status'));
      out.falseNoCode = await fail(createBridge(async () => ({ ok: false }), contract).call('guardian.status'));
      out.refused = await fail(createBridge(async () => ({ ok: false, code: 'rules_risky_direct', message: 'm', status: 409 }), contract).call('guardian.rules'));
      out.thrown = await fail(createBridge(async () => { throw new Error('gone'); }, contract).call('guardian.status'));

      const fx = createBridge(platformTransport({ qvFixture: { 'guardian.fleet:status': { a: 1 }, 'guardian.fleet': { b: 2 } } }), contract);
      out.fxAction = await fail(fx.call('guardian.fleet', { action: 'status' }));
      out.fxPlain = await fail(fx.call('guardian.fleet', { action: 'members' }));
      out.fxMissing = await fail(createBridge(platformTransport({ qvFixture: {} }), contract).call('guardian.fleet', { action: 'members' }));
      out.fxInherited = await fail(createBridge(platformTransport({ qvFixture: {} }), contract).call('native.quit'));

      // a web view whose replies the test sends, in any order
      const sent = [];
      const listeners = [];
      const webview = { postMessage: m => sent.push(m), addEventListener: (t, l) => listeners.push(l) };
      const deliver = data => listeners.forEach(l => l({ data }));
      const wv = createBridge(webviewTransport(webview), contract);
      const first = fail(wv.call('guardian.status'));
      const second = fail(wv.call('guardian.rules', { x: 1 }));
      deliver({ id: 99, ok: true, result: 'stray' });
      deliver('not an object');
      deliver({ id: 2, ok: true, result: 'second' });
      deliver({ id: 1, ok: true, result: 'first' });
      deliver({ id: 1, ok: true, result: 'again' });
      out.inFlight = [await first, await second];
      out.sent = sent;
      const events = [];
      wv.on('status', p => events.push(['a', p]));
      wv.on('status', p => events.push(['b', p]));
      wv.emit('status', {});
      out.events = events;
      return out;
    });
    assert.deepStrictEqual(got.noShell, { code: 'no_shell', message: 'this page must be opened by qv', status: undefined });
    assert.deepStrictEqual(got.unknown, { code: 'unknown_method', message: 'not in the bridge contract: guardian.Status', status: undefined });
    assert.strictEqual(got.posted, 0);
    assert.deepStrictEqual(got.noOk, { code: 'bridge_failed', message: '', status: undefined });
    assert.deepStrictEqual(got.falseNoCode, { code: 'bridge_failed', message: '', status: undefined });
    assert.deepStrictEqual(got.refused, { code: 'rules_risky_direct', message: 'm', status: 409 });
    assert.deepStrictEqual(got.thrown, { code: 'bridge_failed', message: 'gone', status: undefined });
    assert.deepStrictEqual(got.fxAction, { result: { a: 1 } });
    assert.deepStrictEqual(got.fxPlain, { result: { b: 2 } });
    assert.deepStrictEqual(got.fxMissing, { code: 'fixture_missing', message: 'guardian.fleet:members', status: undefined });
    assert.deepStrictEqual(got.fxInherited, { code: 'fixture_missing', message: 'native.quit', status: undefined });
    assert.deepStrictEqual(got.inFlight, [{ result: 'first' }, { result: 'second' }]);
    assert.deepStrictEqual(got.sent, [{ id: 1, method: 'guardian.status', params: {} }, { id: 2, method: 'guardian.rules', params: { x: 1 } }]);
    assert.deepStrictEqual(got.events, [['a', {}], ['b', {}]]);
  });
});

test('sentences, rules of conduct, sheets and gauges', async () => {
  await withPage('kit-rest', {}, async page => {
    await serveKit(page);
    await page.goto(ORIGIN + '/blank.html');
    const got = await page.evaluate(async () => {
      const { L, setLanguage } = await import('./l10n.js');
      const { guardianFetchFailureInfo, actionFailureText } = await import('./guardian.model.js');
      const { createOnce, withRiskyRetry } = await import('./actions.js');
      const { ringDashes } = await import('./gauges.js');
      const out = {};
      setLanguage('zh-Hans', { 'Network': '网络', 'a {0} b {1}': 'x {1} y {0}' });
      out.zh = [L('Network'), L('missing {0}', 'here'), L('a {0} b {1}', 'A', 'B'), L('{0} failed · {1} warnings · {2} not checked', 1, 2), L('constructor')];
      setLanguage('fr', { 'Network': '网络' });
      out.fallback = L('Network');
      setLanguage('en');
      out.failures = [
        guardianFetchFailureInfo({ status: 500, code: 'guardian_failed' }, false),
        guardianFetchFailureInfo({ status: 500, code: 'core_start_failed' }, true),
        guardianFetchFailureInfo({ status: 409, code: 'servers_switch_busy' }, false),
        guardianFetchFailureInfo({ status: 503 }, false),
        guardianFetchFailureInfo({ code: 'guardian_unavailable', message: 'connect: refused' }, false),
        guardianFetchFailureInfo({ code: 'no_shell' }, false),
        actionFailureText({ code: 'x', message: 'the client said so' }),
      ];

      const once = createOnce();
      let sends = 0;
      let release;
      const first = once('k', () => new Promise((res, rej) => { sends++; release = rej; }));
      const second = await once('k', async () => { sends++; });
      release(new Error('failed'));
      await first.catch(() => {});
      await once('k', async () => { sends++; });
      out.once = [sends, second];

      const attempts = [];
      const risky = force => { attempts.push(force); if (!force) { const e = new Error('risky'); e.code = 'rules_risky_direct'; e.status = 409; throw e; } return 'done'; };
      out.agreed = [await withRiskyRetry(async f => risky(f), async () => true), [...attempts]];
      attempts.length = 0;
      out.declined = [await withRiskyRetry(async f => risky(f), async () => false), [...attempts]];
      const c = 100;
      out.dashes = ringDashes([{ fraction: 0.5 }, { fraction: 0.7 }, { fraction: 0 }], c).map(d => [d.dasharray, d.dashoffset]);
      return out;
    });
    assert.deepStrictEqual(got.zh, ['网络', 'missing here', 'x B y A', '1 failed · 2 warnings · {2} not checked', 'constructor']);
    assert.strictEqual(got.fallback, 'Network');
    assert.deepStrictEqual(got.failures, [
      'qv could not do that (HTTP 500). The reason is in its log.',
      'qv could not do that (HTTP 500, code core_start_failed). Show Details has the reason.',
      'qv answered HTTP 409 (code=servers_switch_busy).',
      'qv answered HTTP 503.',
      'The menu could not fetch this from qv: connect: refused',
      'The menu could not fetch this from qv, and the reason was not recorded.',
      'the client said so',
    ]);
    assert.deepStrictEqual(got.once, [2, undefined]);
    assert.deepStrictEqual(got.agreed, ['done', [false, true]]);
    assert.deepStrictEqual(got.declined, [null, [false]]);
    assert.deepStrictEqual(got.dashes, [['50.00 50.00', '0.00'], ['50.00 50.00', '-50.00']]);

    // a message sheet: the first choice is the primary one on the right; Escape gives the last
    const pending = page.evaluate(async () => {
      const { messageSheet } = await import('./sheet.js');
      return messageSheet('Update', 'Reconnect now?', [{ title: 'Reconnect Now', value: true }, { title: 'Later', value: false }]);
    });
    await page.waitForSelector('dialog.sheet button');
    const buttons = await page.$$eval('dialog.sheet button', bs => bs.map(b => [b.textContent, b.classList.contains('primary')]));
    assert.deepStrictEqual(buttons, [['Later', false], ['Reconnect Now', true]]);
    await page.keyboard.press('Escape');
    assert.strictEqual(await pending, false);
    assert.strictEqual(await page.$('dialog.sheet'), null);
  });
});
