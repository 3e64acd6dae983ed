// A scripted web view over the pages at the private origin: every page message is recorded,
// and the answers come from a table the test can change while the page runs.
'use strict';
const { ORIGIN, serveUI } = require('./ui_origin');

// answers: "method" or "method:action" -> a list of replies used in turn (the last one stays).
// A reply is {result}, {code, message, status} for a refusal, or {hold: true}: kept unanswered
// until window.release(key) answers it with the next reply of the list.
function scriptedWebview({ answers, language }) {
  window.qvLanguage = language || 'en';
  window.answers = answers;
  window.sent = [];
  window.held = [];
  const listeners = [];
  const keyOf = m => (m.params && typeof m.params.action === 'string' ? m.method + ':' + m.params.action : m.method);
  const take = key => {
    const list = window.answers[key] || window.answers[key.split(':')[0]];
    if (!list || !list.length) return { code: 'fixture_missing', message: key };
    return list.length > 1 ? list.shift() : list[0];
  };
  const deliver = (id, r) => {
    const reply = 'result' in r ? { id, ok: true, result: r.result } : { id, ok: false, result: null, code: r.code, message: r.message || '', status: r.status };
    Promise.resolve().then(() => listeners.forEach(l => l({ data: reply })));
  };
  window.release = key => {
    const i = window.held.findIndex(h => h.key === key);
    if (i < 0) return false;
    const [h] = window.held.splice(i, 1);
    deliver(h.id, take(key));
    return true;
  };
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    addEventListener: (type, l) => listeners.push(l),
    postMessage: m => {
      const key = keyOf(m);
      window.sent.push({ key, params: m.params });
      const r = take(key);
      if (r.hold) window.held.push({ key, id: m.id });
      else deliver(m.id, r);
    },
  };
}

// Opens a page under the scripted web view; returns helpers to count and change answers.
async function openPage(page, file, options) {
  await serveUI(page);
  await page.addInitScript(scriptedWebview, options);
  await page.goto(ORIGIN + '/' + file);
  await page.waitForSelector('body[data-ready="1"]');
  return {
    sent: key => page.evaluate(k => window.sent.filter(s => !k || s.key === k), key),
    count: async key => (await page.evaluate(k => window.sent.filter(s => s.key === k).length, key)),
    answer: (key, list) => page.evaluate(([k, l]) => { window.answers[k] = l; }, [key, list]),
    release: key => page.evaluate(k => window.release(k), key),
  };
}

module.exports = { openPage };
