// The pages at the private origin, served from the source folder (and the files the build
// generates, where the test names their folder) with the headers the window host sends; and
// the test-side polling the page tests share.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const UI = path.join(__dirname, '..', '..', 'src', 'tray', 'webui', 'ui');
const GENERATED = process.env.QV_WEBUI_GENERATED || '';
const ORIGIN = 'https://app.qv.invalid';
const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json; charset=utf-8' };

function fileFor(p) {
  for (const dir of [UI, GENERATED].filter(Boolean)) {
    const file = path.join(dir, p);
    if (file.startsWith(dir + path.sep) && fs.existsSync(file) && !fs.statSync(file).isDirectory()) return file;
  }
  return null;
}

// blank.html is an empty page of the origin, for tests that import the pages' modules.
async function serveUI(page) {
  await page.route(ORIGIN + '/**', route => {
    const p = new URL(route.request().url()).pathname.slice(1);
    const headers = { 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' };
    if (p === 'blank.html') return route.fulfill({ status: 200, headers, contentType: TYPES['.html'], body: '<!doctype html><body><main></main></body>' });
    const file = fileFor(p);
    if (!file) return route.fulfill({ status: 404, headers: { 'Cache-Control': 'no-store' }, body: '' });
    route.fulfill({ status: 200, headers, contentType: TYPES[path.extname(p)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls from the test's side, so a page whose clock the test holds still answers.
async function until(fn, what, limit = 20000, every = 100) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(every);
  }
}

module.exports = { ORIGIN, UI, serveUI, sleep, until };
