// The shared browser of the page tests: Debian's Chromium, driven by playwright-core, one per
// test process. A test that fails leaves a screenshot of its page in the test's folder.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

let executablePath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
let env = process.env;
let browserPromise = null;

// Before the first page: the browser's environment (a HOME whose NSS database trusts a test
// CA) and the program to start in place of Chromium (one that starts it in a namespace).
function configure(options) {
  if (browserPromise) throw new Error('the browser is already running');
  if (options.env) env = Object.assign({}, process.env, options.env);
  if (options.executablePath) executablePath = options.executablePath;
}

function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath,
      env,
      // Root in a container has no user namespace for the sandbox.
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-features=Translate'],
    });
  }
  return browserPromise;
}

// A fresh page in a context of its own; fn(page) runs the test. On a failure the page's
// screenshot is written to <outDir>/<name>.png before the error is passed on.
async function withPage(name, options, fn) {
  const b = await browser();
  const context = await b.newContext(options || {});
  const page = await context.newPage();
  try {
    await fn(page);
  } catch (err) {
    const dir = process.env.QV_BROWSER_ARTIFACTS || path.join(require('node:os').tmpdir(), 'qv-browser');
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name.replace(/[^a-z0-9_-]+/gi, '_') + '.png');
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    err.message += `\n(screenshot: ${file})`;
    throw err;
  } finally {
    await context.close();
  }
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

module.exports = { browser, configure, withPage, closeBrowser };
