// The tray's web windows in a real Chromium: the real `qv tray` signed in as the owner, the
// Guardian (the built `qv guardian` as its own process, or its local API routes in the rig's
// process where a test needs answers of its own), and the web view runtime played by Chromium.
// The rig (web_rig.cpp) owns that desktop; this test clicks through the tray, then attaches to
// the browser the tray started and looks at the windows' pages.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { withTray } = require('./tray_rig');
const { ORIGIN, sleep, until } = require('./ui_origin');
const WM_CLOSE = 0x0010, WM_ACTIVATE = 0x0006, WM_KEYDOWN = 0x0100, VK_ESCAPE = 0x1b;
// Menu positions, separators counted.
const ITEM = { panel: 0, rules: 7, servers: 8, checks: 10 };

// The Guardian keeps a status document for 3 s: a Core started now is in the next one.
const CORE_SEEN = 3500;

// Opens a tray window from its menu item and returns its page, navigated to hello.html.
async function helloIn(rig, item, title, entry) {
  await rig.ok('click ' + item);
  const w = await rig.window(title);
  if (!rig.browser) await rig.attach();
  const page = await rig.page(`${ORIGIN}/${entry}`, w);
  await page.goto(`${ORIGIN}/hello.html`);
  await page.waitForSelector('body[data-ready="1"]');
  return { w, page };
}

// Posts raw messages through the page's web view object and returns the replies. It gathers
// them until every message with an id has its answer and `bare` answers without one have come,
// and a moment more so that a second answer would be seen too; or, where no answer is expected
// or they do not all come, until `wait` ms have passed.
function exchange(page, messages, { wait = 15000, bare = 0, answered = true } = {}) {
  return page.evaluate(
    ({ messages, wait, bare, answered }) =>
      new Promise(resolve => {
        const ids = new Set(messages.filter(m => m && typeof m === 'object' && 'id' in m).map(m => String(m.id)));
        const replies = [];
        let settling = false;
        const done = () => {
          window.chrome.webview.removeEventListener('message', listener);
          resolve(replies);
        };
        const listener = e => {
          replies.push(e.data);
          if (!answered || settling) return;
          const objects = replies.filter(r => r && typeof r === 'object');
          const got = new Set(objects.filter(r => 'id' in r).map(r => String(r.id)));
          const bareGot = objects.filter(r => !('id' in r)).length;
          if ([...ids].every(id => got.has(id)) && bareGot >= bare) {
            settling = true;
            setTimeout(done, 300);
          }
        };
        window.chrome.webview.addEventListener('message', listener);
        for (const m of messages) window.chrome.webview.postMessage(m);
        setTimeout(done, wait);
      }),
    { messages, wait, bare, answered },
  );
}

test('a tray click opens the window at the private origin, and hello.html reaches the Guardian', async t => {
  const r = await withTray('open', { args: ['--guardian'] }, async rig => {
    await rig.ok('click ' + ITEM.servers);
    const w = await rig.window('Servers');
    assert.strictEqual(w.width, 520);
    assert.strictEqual(w.height, 680);
    await rig.attach();
    const page = await rig.page(`${ORIGIN}/servers.html`, w);
    // the servers page over the real host: config.yaml's one unnamed server, nothing to test
    await page.waitForSelector('body[data-ready="1"]');
    assert.deepStrictEqual(await page.$$eval('.server-row', els => els.map(e => [e.querySelector('.server-label').textContent, e.querySelector('.server-note').textContent])), [
      ['127.0.0.1:8388In use', 'Live readings are unavailable right now.'],
    ]);
    await page.goto(`${ORIGIN}/hello.html`);
    await page.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await page.textContent('#title'), 'Network');
    // two direct-free proxy patterns and one direct one in config.yaml
    assert.strictEqual(await page.textContent('#body'), '3 rules');
    assert.strictEqual(await page.evaluate(() => document.documentElement.lang), 'en');

    // the answers of the origin, fetched from the page
    const answers = await page.evaluate(async () => {
      const out = {};
      for (const p of ['hello.html?run=1', 'l10n/zh-Hans.json', 'l10n', 'l10n/', 'HELLO.HTML', 'a//b', 'nope.js']) {
        const res = await fetch(p);
        out[p] = {
          status: res.status,
          type: res.headers.get('content-type'),
          policy: res.headers.get('content-security-policy'),
          cache: res.headers.get('cache-control'),
          length: (await res.text()).length,
        };
      }
      out.missingScript = await new Promise(resolve => {
        const s = document.createElement('script');
        s.type = 'module';
        s.src = 'missing.js';
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('failed');
        document.head.appendChild(s);
      });
      return out;
    });
    const policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";
    assert.deepStrictEqual(answers['hello.html?run=1'], { status: 200, type: 'text/html; charset=utf-8', policy, cache: 'no-store', length: answers['hello.html?run=1'].length });
    assert.ok(answers['hello.html?run=1'].length > 0);
    assert.strictEqual(answers['l10n/zh-Hans.json'].type, 'application/json; charset=utf-8');
    for (const p of ['l10n', 'l10n/', 'HELLO.HTML', 'a//b', 'nope.js'])
      assert.deepStrictEqual(answers[p], { status: 404, type: null, policy: null, cache: 'no-store', length: 0 }, p);
    assert.strictEqual(answers.missingScript, 'failed');

    // a link to an outside address does not leave the origin; window.open makes no target
    const before = rig.pages().length;
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'http://127.0.0.1:9/elsewhere';
      document.body.appendChild(a);
      a.click();
    });
    assert.strictEqual(await page.evaluate(() => window.open(location.href)), null);
    await sleep(1500);
    assert.strictEqual(page.url(), `${ORIGIN}/hello.html`);
    assert.strictEqual(rig.pages().length, before);
    assert.strictEqual(await page.textContent('#body'), '3 rules');

    // a document of another origin gets no answer, though it has the web view object
    await page.goto('about:blank');
    assert.deepStrictEqual(await exchange(page, [{ id: 'probe', method: 'guardian.status' }], { wait: 1500, answered: false }), []);
    await page.goto(`${ORIGIN}/hello.html`);
    // the page's own first call is numbered 1 too, and a slow answer to it may come in the
    // same window: this one has an id of its own
    const replies = (await exchange(page, [{ id: 'probe', method: 'guardian.status' }])).filter(m => m && m.id === 'probe');
    assert.strictEqual(replies.length, 1, JSON.stringify(replies).slice(0, 400));
    assert.strictEqual(replies[0].ok, true);
  });
  if (r && r.skip) t.skip(r.skip);
});

// A page message nested far past any real one: the host, the DevTools record of page messages
// and the bridge each refuse to build it, the page still gets its one answer, and the tray goes
// on answering the next message.
test('a page message nested past the depth bound is answered and the tray goes on', async t => {
  const r = await withTray('deep', { args: ['--guardian'] }, async rig => {
    const { page } = await helloIn(rig, ITEM.servers, 'Servers', 'servers.html');
    // as deep as the page's own JSON writer goes
    const depth = await page.evaluate(() => {
      for (const d of [100000, 50000, 20000, 10000, 5000, 2000]) {
        let v = 0;
        for (let i = 0; i < d; i++) v = [v];
        try {
          JSON.stringify(v);
          return d;
        } catch (e) {}
      }
      return 0;
    });
    assert.ok(depth > 1000, `the page wrote no message deeper than ${depth}`);
    const replies = await page.evaluate(
      ({ depth }) =>
        new Promise(resolve => {
          let v = 0;
          for (let i = 0; i < depth; i++) v = [v];
          const replies = [];
          const done = () => {
            window.chrome.webview.removeEventListener('message', listener);
            resolve(replies);
          };
          // both answered, and a moment more for a second answer to either; at most 15 s
          let settling = false;
          const listener = e => {
            replies.push(e.data);
            const ids = replies.filter(r => r && typeof r === 'object').map(r => r.id);
            if (!settling && ids.includes('deep') && ids.includes('after')) {
              settling = true;
              setTimeout(done, 300);
            }
          };
          window.chrome.webview.addEventListener('message', listener);
          window.chrome.webview.postMessage({ id: 'deep', method: 'guardian.status', params: { x: v } });
          window.chrome.webview.postMessage({ id: 'after', method: 'guardian.status', params: {} });
          setTimeout(done, 15000);
        }),
      { depth },
    );
    const ours = replies.filter(m => m && (m.id === 'deep' || m.id === 'after'));
    assert.deepStrictEqual(ours.map(m => m.id).sort(), ['after', 'deep'], JSON.stringify(replies).slice(0, 400));
    assert.strictEqual(ours.find(m => m.id === 'after').ok, true);
    // the tray still serves its windows and records what pages send
    assert.ok((await rig.windows()).some(w => w.title === 'Servers'));
    assert.ok((await rig.messages()).some(m => m.method === 'guardian.status'));
  });
  if (r && r.skip) t.skip(r.skip);
});

test('page messages go through the real host to the real Guardian', async t => {
  const r = await withTray('bridge', { args: ['--guardian'] }, async rig => {
    const { page } = await helloIn(rig, ITEM.servers, 'Servers', 'servers.html');
    const replies = await exchange(page, [
      { id: 7, method: 'guardian.logs', params: { lines: '50' } },
      { id: 'x', method: 'Guardian.status' },
      { id: 9, method: 'guardian.status', params: [] },
      { id: 10, method: 'guardian.status', params: { unknown: 1 } },
      { id: 11, method: null },
      'not an object',
      { id: 12, method: 'guardian.changeRule', params: { action: 'add', kind: 'direct', pattern: '*.me.github.io', force: false } },
      { id: 13, method: 'guardian.apps', params: { window: '' } },
      { id: 14, method: 'native.quit' },
      { id: 15, method: 'native.openWindow', params: { window: 'checks' } },
      { id: 16, method: 'native.qr', params: { text: '' } },
    ], { bare: 1 });
    const byId = Object.fromEntries(replies.filter(r => 'id' in r).map(r => [String(r.id), r]));
    assert.deepStrictEqual(byId['7'], { id: 7, ok: false, result: null, code: 'bad_params', message: 'lines' });
    assert.deepStrictEqual(byId.x, { id: 'x', ok: false, result: null, code: 'unknown_method', message: 'Guardian.status' });
    assert.deepStrictEqual(byId['9'], { id: 9, ok: false, result: null, code: 'bad_params', message: 'params' });
    assert.strictEqual(byId['10'].ok, true);
    assert.strictEqual(typeof byId['10'].result.status_generation, 'number');
    assert.deepStrictEqual(byId['11'], { id: 11, ok: false, result: null, code: 'bad_params', message: 'message' });
    assert.ok(replies.some(r => !('id' in r) && r.code === 'bad_params' && r.message === 'message'));
    assert.strictEqual(byId['12'].code, 'rules_risky_direct');
    assert.strictEqual(byId['12'].status, 409);
    assert.match(byId['12'].message, /^Guardian \/v1\/rules returned 409.*\(code=rules_risky_direct\)$/);
    assert.deepStrictEqual(byId['13'], { id: 13, ok: false, result: null, code: 'bad_params', message: 'window' });
    assert.deepStrictEqual(byId['14'], { id: 14, ok: false, result: null, code: 'unsupported', message: 'native.quit' });
    assert.deepStrictEqual(byId['15'], { id: 15, ok: false, result: null, code: 'bad_params', message: 'window' });
    assert.match(byId['16'].result, /^data:image\/svg\+xml;base64,/);
    // (a late answer to one of the page's own calls, numbered from 1, is not ours to count)
    const ours = replies.filter(r => !('id' in r) || ['7', 'x', '9', '10', '11', '12', '13', '14', '15', '16'].includes(String(r.id)));
    assert.strictEqual(ours.length, 11, 'every message answered once');
    // nothing of the refused change reached config.yaml
    assert.ok(!(await rig.ok('rules')).config.includes('github.io'));

    // a request for the logs opens the diagnostics window at its logs entry; the menu's
    // Diagnostics then reloads that same window at its own entry
    await page.evaluate(() => window.qv.call('native.openDiagnostics', { page: 'logs', highlight: 'core exited' }));
    const diag = await rig.window('Diagnostics');
    await rig.page(`${ORIGIN}/checks.html?page=logs&highlight=core+exited`, diag);
    await rig.ok('click ' + ITEM.checks);
    await rig.page(`${ORIGIN}/checks.html?run=1`, diag);
    assert.deepStrictEqual((await rig.windows()).filter(x => x.title === 'Diagnostics').map(x => x.hwnd), [diag.hwnd]);

    // the QR picture reads back as its text
    if (fs.existsSync('/usr/bin/zbarimg')) {
      const text = 'qv://join?code=1234-ABCD&name=Zo%C3%AB';
      const uri = await page.evaluate(text => window.qv.call('native.qr', { text }), text);
      await page.evaluate(uri => new Promise(resolve => {
        const img = document.createElement('img');
        img.id = 'qr';
        img.onload = resolve;
        img.src = uri;
        document.body.appendChild(img);
      }), uri);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-qr-'));
      try {
        const file = path.join(dir, 'qr.png');
        await (await page.$('#qr')).screenshot({ path: file });
        assert.strictEqual(execFileSync('/usr/bin/zbarimg', ['-q', '--raw', file]).toString().trim(), text);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    }
  });
  if (r && r.skip) t.skip(r.skip);
});

test('a settings change and a new status generation reach every open page; a refusal none', async t => {
  const r = await withTray('status', { args: ['--guardian'] }, async rig => {
    const a = (await helloIn(rig, ITEM.servers, 'Servers', 'servers.html')).page;
    const b = (await helloIn(rig, ITEM.rules, 'Routing Rules', 'rules.html')).page;
    for (const p of [a, b]) await p.evaluate(() => { window.statusEvents = 0; window.qv.on('status', () => { window.statusEvents++; }); });
    const count = p => p.evaluate(() => window.statusEvents);
    const call = (p, params) => p.evaluate(params => window.qv.call('guardian.changeRule', params).then(() => 'ok', e => e.code), params);

    assert.strictEqual(await call(a, { action: 'add', kind: 'direct', pattern: '*.me.github.io', force: false }), 'rules_risky_direct');
    await sleep(1000);
    assert.deepStrictEqual([await count(a), await count(b)], [0, 0]);

    assert.strictEqual(await call(a, { action: 'add', kind: 'proxy', pattern: 'd.example', force: false }), 'ok');
    await until(async () => (await count(a)) >= 1 && (await count(b)) >= 1, 'the status push after a change');
    assert.ok((await rig.ok('rules')).config.includes('d.example'));

    const before = [await count(a), await count(b)];
    const down = await rig.ok('down');
    assert.strictEqual(down.exit, 0, down.output);
    await until(async () => (await count(a)) > before[0] && (await count(b)) > before[1], 'the push of a new status generation', 45000);
  });
  if (r && r.skip) t.skip(r.skip);
});

test('windows are reused, made anew after a close, and speak Chinese when the tray does', async t => {
  const r = await withTray('reuse', { args: ['--guardian'], env: ['QV_TRAY_LANGUAGE=zh-Hans'] }, async rig => {
    const { w, page } = await helloIn(rig, ITEM.servers, '服务器', 'servers.html');
    // the pages in Chinese, kept for a person to look at
    const shots = process.env.QV_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'qv-browser');
    fs.mkdirSync(shots, { recursive: true });
    for (const entry of ['servers.html', 'rules.html', 'panel.html']) {
      await page.goto(`${ORIGIN}/${entry}`);
      await page.waitForSelector('body[data-ready="1"]');
      assert.strictEqual(await page.evaluate(() => document.documentElement.lang), 'zh-Hans');
      await page.screenshot({ path: path.join(shots, 'zh-' + entry.replace('.html', '.png')), fullPage: true });
    }
    assert.strictEqual(await page.textContent('.card.protection .label'), '保护');
    await page.goto(`${ORIGIN}/hello.html`);
    await page.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(await page.textContent('#title'), '网络');
    assert.strictEqual(await page.textContent('#body'), '3 条规则');
    assert.strictEqual(await page.evaluate(() => document.documentElement.lang), 'zh-Hans');

    // a second open navigates the same window to its entry again
    await page.evaluate(() => { window.marked = true; });
    await rig.ok('click ' + ITEM.servers);
    await until(() => page.url() !== `${ORIGIN}/hello.html`, 'the reload');
    assert.strictEqual(await page.evaluate(() => window.marked), undefined);
    assert.deepStrictEqual((await rig.windows()).filter(x => x.title === '服务器').map(x => x.hwnd), [w.hwnd]);

    // closed, it is gone with its target; the next open makes a new one
    await rig.ok(`send ${w.hwnd} ${WM_CLOSE} 0`);
    await until(async () => !(await rig.windows()).some(x => x.title === '服务器'), 'the close');
    await until(() => page.isClosed(), 'the target to go');
    // a click while the closed window's thread is still ending waits for that end
    const again = await until(async () => {
      await rig.ok('click ' + ITEM.servers);
      await sleep(500);
      return (await rig.windows()).find(x => x.title === '服务器');
    }, 'a new window');
    assert.notStrictEqual(again.hwnd, w.hwnd);
    await rig.page(`${ORIGIN}/servers.html`, again);
  });
  if (r && r.skip) t.skip(r.skip);
});

test('the panel opens beside the icon and goes on deactivation and Escape', async t => {
  const r = await withTray('panel', { args: ['--guardian'] }, async rig => {
    // an 800 x 600 screen with the taskbar at the bottom, the icon in it
    await rig.ok('display {"dpi":96,"monitors":[{"monitor":[0,0,800,600],"work":[0,0,800,560]}],"monitor_calls":true}');
    await rig.ok('icon 740 570 764 594');
    await rig.ok('left');
    // the window is in the desktop's list from its creation, a moment before it is brought forward
    const p = await until(async () => (await rig.windows()).find(w => w.title === 'qv' && w.foreground), 'the panel in the foreground', 30000);
    const want = await rig.ok('popup 300 600 12');
    assert.deepStrictEqual([p.x, p.y, p.x + p.width, p.y + p.height], [want.left, want.top, want.right, want.bottom]);
    assert.deepStrictEqual([p.x, p.width], [488, 300], 'kept 12 px inside the right edge');
    assert.strictEqual(p.foreground, true);
    assert.strictEqual(p.ex_style, 0x88, 'topmost tool window');

    // deactivation dismisses it; the click that took the focus, which comes right behind it,
    // is swallowed (or, when the tray sees it first, closes the panel that is going anyway).
    // The tray takes a click on a thread of its own, which a loaded machine may start after the
    // half second is over: that click opens the panel, and the try is made again.
    let shown = p;
    for (let tries = 1; ; tries++) {
      await rig.ok(`send ${shown.hwnd} ${WM_ACTIVATE} 0`);
      await rig.ok('left');
      await until(async () => !(await rig.windows()).some(x => x.hwnd === shown.hwnd), 'the dismissal');
      await sleep(800);
      const opened = (await rig.windows()).find(x => x.title === 'qv');
      if (!opened) break;
      assert.ok(tries < 5, 'in five tries a click within half a second of the dismissal opened the panel each time');
      shown = opened;
    }
    // the next opens it, though the dismissed panel's thread may still be ending
    await rig.ok('left');
    const p2 = await rig.window('qv');

    // Escape delivered to the window dismisses it too
    await rig.ok(`send ${p2.hwnd} ${WM_KEYDOWN} ${VK_ESCAPE}`);
    await until(async () => !(await rig.windows()).some(x => x.title === 'qv'), 'the Escape');
    await sleep(600);

    // the page's own close records no dismissal: a click right after it opens the panel again
    await rig.ok('left');
    const p3 = await rig.window('qv');
    await rig.attach();
    const page = await rig.page(`${ORIGIN}/panel.html`, p3);
    // the panels dismissed above left no page behind: this one is the browser's only panel page
    const panels = async () => (await rig.targets()).filter(x => x.url === `${ORIGIN}/panel.html`);
    await until(async () => (await panels()).length === 1, 'one panel page', 10000).catch(() => {});
    assert.strictEqual((await panels()).length, 1, 'pages at panel.html: ' + JSON.stringify(await panels()));
    // this edition's tray does not quit from the panel: Ctrl+Q says so, naming the method
    await page.waitForSelector('body[data-ready="1"]');
    await page.keyboard.press('Control+q');
    await page.waitForSelector('.banner .title:text("Last operation failed")');
    assert.strictEqual(await page.textContent('.banner .note'), 'native.quit');
    assert.ok((await rig.windows()).some(x => x.title === 'qv'), 'the panel stays');
    await page.goto(`${ORIGIN}/hello.html`);
    await page.waitForSelector('body[data-ready="1"]');
    await page.evaluate(() => { window.qv.call('native.closeWindow', {}); });
    await until(async () => !(await rig.windows()).some(x => x.title === 'qv'), 'the page closing its window');
    await rig.ok('left');
    await rig.window('qv');
  });
  if (r && r.skip) t.skip(r.skip);
});

test('without a usable runtime the tray says so and no browser starts', async t => {
  for (const args of [['--no-runtime'], ['--no-library']]) {
    const r = await withTray('no-runtime', { args }, async rig => {
      await rig.ok('click ' + ITEM.servers);
      const box = await until(async () => (await rig.cmd('boxes')).boxes[0], 'the box');
      assert.strictEqual(box.title, 'Servers…');
      assert.match(box.text, /^This window needs the Microsoft Edge WebView2 Runtime/);
      await rig.ok('answer ' + box.id);
      const ep = await rig.cmd('endpoint');
      assert.ok(ep.error, 'no browser was started');
    });
    if (r && r.skip) return t.skip(r.skip);
  }
});

test('a window that never gets ready: after the wait the tray says it could not open it', async t => {
  // the wait shortened from its 30 s for the test
  const r = await withTray('stuck', { args: ['--stuck-runtime'], env: ['QV_TRAY_WINDOW_READY_WAIT=1500ms'] }, async rig => {
    const clicked = Date.now();
    await rig.ok('click ' + ITEM.servers);
    const box = await until(async () => (await rig.cmd('boxes')).boxes[0], 'the box', 20000);
    const waited = Date.now() - clicked;
    assert.strictEqual(box.title, 'Servers…');
    assert.strictEqual(box.text, 'Could not open this window. Try again in a moment; the tray keeps working.');
    assert.ok(waited >= 1400, `the box came after ${waited} ms, before the wait was over`);
    await rig.ok('answer ' + box.id);
  });
  if (r && r.skip) t.skip(r.skip);
});

test("the rules page against the real Guardian and a Core's report: the split, uses, failures, a risky rule, Add Anyway after editing, a flip, a range", async t => {
  const r = await withTray('rules-page', {}, async rig => {
    // first without a Core: the page says it cannot tell
    await rig.ok('click ' + ITEM.rules);
    await rig.window('Routing Rules');
    await rig.attach();
    const page = await rig.page(`${ORIGIN}/rules.html`);
    await page.waitForSelector('body[data-ready="1"]');
    const config = async () => (await rig.ok('rules')).config;
    const rows = () => page.$$eval('.rule-row:not(.removed)', els => els.map(e => e.dataset.kind + ' ' + e.dataset.pattern).sort());
    assert.deepStrictEqual(await rows(), ['direct a.example', 'proxy b.example', 'proxy c.example']);
    // no Core answers here: no usage, no bar, and the page says why the rules were not checked
    assert.strictEqual(await page.$('.split-bar'), null);
    assert.strictEqual(await page.$('.rule-usage'), null);
    assert.match(await page.textContent('.caveat .note'), /qv is off, so it could not see which rules are failing\.$/);

    // then a Core whose report the Guardian reads: the split, the uses and a failing rule
    await rig.ok('core ' + JSON.stringify({
      proxy: 30, direct: 10, tunnel_healthy: true, latency_ms: 42,
      rules: [
        { source: 'user_proxy', rule: 'b.example', attempts: 1234, failures: 0 },
        { source: 'user_proxy', rule: 'c.example', attempts: 10, failures: 10 },
      ],
    }));
    // each status event reloads the page, whose next status may still be the one without it
    await sleep(CORE_SEEN);
    await until(async () => {
      await page.evaluate(() => window.qv.emit('status', {}));
      return page.waitForSelector('.split-text', { timeout: 2000 }).catch(() => null);
    }, 'the split', 30000);
    assert.strictEqual(await page.textContent('.split-text'), '75% through the tunnel · 25% direct');
    assert.strictEqual(await page.textContent('.rule-row[data-pattern="b.example"] .rule-usage'), '1.2k uses');
    assert.deepStrictEqual(await page.$eval('.rule-row[data-pattern="c.example"] .rule-detail', e => [e.textContent, e.classList.contains('red')]), ['All recent connections failed', true]);
    assert.strictEqual(await page.textContent('.rule-row[data-pattern="c.example"] button.remedy'), 'Try Going Direct');
    assert.ok(await page.$eval('.rule-row[data-pattern="a.example"]', e => e.classList.contains('unused')), 'a rule the Core never used is dimmed');

    const add = async (text, kind) => {
      await page.click('#add');
      await page.fill('dialog.add-rule input.pattern', text);
      await page.click(`dialog.add-rule .segmented button[data-kind="${kind}"]`);
      await page.click('dialog.add-rule button:text-is("Add")');
    };
    await add('*.me.github.io', 'direct');
    await page.waitForSelector('dialog.add-rule button.anyway:not([hidden])', { timeout: 15000 });
    assert.match(await page.textContent('dialog.add-rule .sheet-note'), /^Anyone can create a subdomain there/);
    // another text after the refusal: Add Anyway sends it without force, and the Guardian refuses it too
    await page.fill('dialog.add-rule input.pattern', '*.you.github.io');
    await page.click('dialog.add-rule button.anyway');
    await sleep(1500);
    assert.ok(await page.$('dialog.add-rule'), 'refused again, the form stays open');
    assert.ok(!(await config()).includes('github.io'));
    await page.click('dialog.add-rule button.anyway');
    await page.waitForSelector('dialog.add-rule', { state: 'detached', timeout: 15000 });
    await page.waitForSelector('.rule-row[data-pattern="*.you.github.io"]');
    assert.ok((await config()).includes('you.github.io'));
    assert.ok(!(await config()).includes('me.github.io'));

    // a range reaches the Guardian, whose check takes it
    await add('1.2.3.0/24', 'proxy');
    await page.waitForSelector('.rule-row[data-kind="proxy"][data-pattern="1.2.3.0/24"]', { timeout: 15000 });
    assert.ok((await config()).includes('1.2.3.0/24'));

    // a risky flip: cancelled, config.yaml keeps the proxy rule; forced, it goes direct
    await add('x.github.io', 'proxy');
    await page.waitForSelector('.rule-row[data-kind="proxy"][data-pattern="x.github.io"]', { timeout: 15000 });
    const flip = () => page.$eval('.rule-row[data-kind="proxy"][data-pattern="x.github.io"] button.flip', b => b.click());
    await flip();
    await page.waitForSelector('dialog.sheet .sheet-title:text("Could not switch that rule")', { timeout: 15000 });
    await page.click('dialog.sheet button:text("Cancel")');
    await sleep(1000);
    assert.deepStrictEqual((await rows()).filter(x => x.includes('x.github.io')), ['proxy x.github.io']);
    await flip();
    await page.waitForSelector('dialog.sheet .sheet-title:text("Could not switch that rule")', { timeout: 15000 });
    await page.click('dialog.sheet button:text("Add Anyway")');
    await page.waitForSelector('.rule-row[data-kind="direct"][data-pattern="x.github.io"]', { timeout: 15000 });
    assert.deepStrictEqual((await rows()).filter(x => x.includes('x.github.io')), ['direct x.github.io']);

    // a removal asks nothing and offers Undo, which puts the rule back
    await page.$eval('.rule-row[data-pattern="c.example"] button.remove', b => b.click());
    await page.waitForSelector('.rule-row.removed[data-pattern="c.example"]', { timeout: 15000 });
    assert.ok(!(await config()).includes('c.example'));
    await page.click('.rule-row.removed[data-pattern="c.example"] button.undo');
    await page.waitForSelector('.rule-row:not(.removed)[data-pattern="c.example"]', { timeout: 15000 });
    assert.ok((await config()).includes('c.example'));
  });
  if (r && r.skip) t.skip(r.skip);
});

test('the servers page tests two servers once, through a Core that dials a listener and a closed port, and names the server the Core runs', async t => {
  const net = require('node:net');
  const open = net.createServer(c => c.destroy());
  await new Promise(r => open.listen(0, '127.0.0.1', r));
  const closed = net.createServer();
  await new Promise(r => closed.listen(0, '127.0.0.1', r));
  const closedPort = closed.address().port;
  await new Promise(r => closed.close(r));
  try {
    const r = await withTray('servers-page', {}, async rig => {
      await rig.ok('config ' + JSON.stringify(
        'servers:\n' +
        `    - name: near\n      link: socks5://127.0.0.1:${open.address().port}\n` +
        `    - name: gone\n      link: socks5://127.0.0.2:${closedPort}\n` +
        'current: near\n'));
      await rig.ok('core ' + JSON.stringify({ tunnel_healthy: true, latency_ms: 42, server: '127.0.0.1' }));
      await sleep(CORE_SEEN);
      await rig.ok('click ' + ITEM.servers);
      await rig.window('Servers');
      await rig.attach();
      const page = await rig.page(`${ORIGIN}/servers.html`);
      await page.waitForSelector('body[data-ready="1"]', { timeout: 20000 });
      const reading = name => page.$eval(`.server-row[data-name="${name}"] .server-reading`, e => [e.textContent, e.className]);
      // the current server carries the traffic: its live reading; the other its test
      assert.deepStrictEqual(await reading('near'), ['42 ms', 'server-reading']);
      assert.deepStrictEqual(await reading('gone'), ['connection refused (nothing is listening)', 'server-reading red']);
      // the host's record of the page's messages
      const count = async (method, action) =>
        (await rig.ok('messages')).messages.filter(m => m.source === `${ORIGIN}/servers.html` && m.method === method && (!action || (m.params && m.params.action) === action)).length;
      assert.strictEqual(await count('guardian.serversAction', 'probe'), 1);
      assert.strictEqual(await count('guardian.servers'), 1);
      // a status event reloads the list and tests nothing
      await page.evaluate(() => window.qv.emit('status', {}));
      await until(async () => (await count('guardian.servers')) === 2, 'the reload');
      await sleep(500);
      assert.strictEqual(await count('guardian.serversAction', 'probe'), 1);
      // the Core now runs the other server while "near" stays selected
      await rig.ok('corestatus ' + JSON.stringify({ tunnel_healthy: true, latency_ms: 42, server: '127.0.0.2' }));
      await page.evaluate(() => window.qv.emit('status', {}));
      await page.waitForSelector('.server-row[data-name="gone"] button.use:text("Set as Selected")', { timeout: 15000 });
      const notes = name => page.$$eval(`.server-row[data-name="${name}"] .server-note.orange`, els => els.map(e => e.textContent));
      assert.deepStrictEqual(await notes('near'), ['qv is actually using gone right now.']);
      assert.deepStrictEqual(await notes('gone'), ['in use right now, though another server is selected']);
      assert.strictEqual(await page.textContent('.server-row[data-name="near"] .server-badge'), 'Selected');
      assert.strictEqual(await count('guardian.serversAction', 'probe'), 1);
      // a link typed into the add form never reaches the record
      await page.click('.add-server');
      await page.click('.popup-item:text("Add an Existing Server…")');
      await page.fill('dialog.sheet input.link', 'qv://secret-link-text');
      await page.click('dialog.sheet button.primary');
      await until(async () => (await count('guardian.serversAction', 'add')) === 1, 'the add');
      const add = (await rig.ok('messages')).messages.find(m => m.params && m.params.action === 'add');
      assert.strictEqual(add.params.link, '(left out)');
      const all = JSON.stringify((await rig.ok('messages')).messages);
      assert.ok(!all.includes('qv://'), all);
    });
    if (r && r.skip) t.skip(r.skip);
  } finally {
    open.close();
  }
});
