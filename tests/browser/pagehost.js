// A page of the tray in Chromium with a web view whose host is the test: the page's files are
// served at the private origin from the source folder, every message the page posts is recorded
// (method, parameters) and answered by the test's own function, as the window host would.
'use strict';
const { ORIGIN, serveUI, until } = require('./ui_origin');

const ok = result => ({ ok: true, result });
const refused = (code, message, status) => ({ ok: false, result: null, code, message: message || '', ...(status ? { status } : {}) });

// answer(method, params) returns a reply or a promise of one; language is window.qvLanguage.
async function openPage(page, file, { answer, language = 'en', clock = false } = {}) {
  const calls = [];
  await serveUI(page);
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

// The text of each element matching selector, whitespace folded.
function texts(page, selector) {
  return page.$$eval(selector, els => els.map(e => e.textContent.replace(/\s+/g, ' ').trim()));
}

module.exports = { openPage, ok, refused, texts };
