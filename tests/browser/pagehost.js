// A page of the tray in Chromium with a web view whose host is the test: the page's files are
// served at the private origin from the source folder, every message the page posts is recorded
// (method, parameters) and answered by the test's own function, as the window host would.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', 'src', 'tray', 'webui', 'ui');
const ORIGIN = 'https://app.qv.invalid';
const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json; charset=utf-8' };

const ok = result => ({ ok: true, result });
const refused = (code, message, status) => ({ ok: false, result: null, code, message: message || '', ...(status ? { status } : {}) });

// answer(method, params) returns a reply or a promise of one; language is window.qvLanguage.
async function openPage(page, file, { answer, language = 'en', clock = false } = {}) {
  const calls = [];
  await page.route(ORIGIN + '/**', route => {
    const p = new URL(route.request().url()).pathname.slice(1);
    const f = path.join(UI, p);
    if (!f.startsWith(UI + path.sep) || !fs.existsSync(f) || fs.statSync(f).isDirectory())
      return route.fulfill({ status: 404, headers: { 'Cache-Control': 'no-store' }, body: '' });
    route.fulfill({ status: 200, headers: { 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' }, contentType: TYPES[path.extname(p)], body: fs.readFileSync(f) });
  });
  await page.exposeBinding('qvTestHost', async (_source, m) => {
    calls.push({ method: m.method, params: m.params });
    let reply;
    try {
      reply = await answer(m.method, m.params || {});
    } catch (err) {
      reply = refused('test_failed', String(err && err.stack));
    }
    return Object.assign({ id: m.id }, reply || refused('unsupported', m.method));
  });
  await page.addInitScript(lang => {
    window.qvLanguage = lang;
    const listeners = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = {
      postMessage(m) {
        window.qvTestHost(m).then(reply => listeners.forEach(l => l({ data: reply })));
      },
      addEventListener(type, l) {
        if (type === 'message') listeners.push(l);
      },
    };
    // the host hides and shows the window; the test plays that part
    let hidden = false;
    Object.defineProperty(document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { get: () => hidden });
    window.qvTestSetHidden = h => {
      hidden = h;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  }, language);
  if (clock) await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
  const errors = [];
  page.on('pageerror', e => errors.push(e));
  await page.goto(ORIGIN + '/' + file);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 }).catch(err => {
    throw new Error(err.message + (errors.length ? '\npage errors: ' + errors.map(e => e.stack || e).join('\n') : ''));
  });
  return {
    calls,
    errors,
    count: (method, action) => calls.filter(c => c.method === method && (action === undefined || (c.params && c.params.action) === action)).length,
    emitStatus: () => page.evaluate(() => window.qv.emit('status', {})),
  };
}

// Polls from the test's side, so a page whose clock the test holds still answers.
async function until(fn, what, limit = 10000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

// The text of each element matching selector, whitespace folded.
function texts(page, selector) {
  return page.$$eval(selector, els => els.map(e => e.textContent.replace(/\s+/g, ' ').trim()));
}

module.exports = { openPage, ok, refused, texts, until, ORIGIN };
