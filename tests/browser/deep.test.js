// The leak-check page's deep-test card in a real Chromium, against a page server whose deep
// test is forced on offer with a scripted helper: the card follows the server's phases.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { withPage, closeBrowser } = require('./browser');

function startServer() {
  const child = spawn(process.env.QV_DEEP_PAGE_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', d => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', code => reject(new Error('the page server ended: ' + code)));
  });
  return { child, url };
}

test.after(closeBrowser);

test('the deep card goes from the offer through the password wait and progress to findings and the restore box', async () => {
  const srv = startServer();
  const url = await srv.url;
  await withPage('leakcheck-deep', { viewport: { width: 1000, height: 1200 } }, async page => {
    const states = [];
    page.on('response', async r => {
      if (r.url().includes('/deep/state')) states.push(await r.json().then(j => j.phase, () => ''));
    });
    await page.goto(url);
    await page.click('#run');
    await page.waitForSelector('#deep-start', { timeout: 60000 });
    assert.match(await page.textContent('#deep'), /Looks at real network packets/);
    assert.match(await page.textContent('#tail-close'), /Close this tab when you are done; qv stops then\./);
    await page.click('#deep-start');
    await page.waitForFunction(() => document.getElementById('deep-msg').textContent === 'Waiting for your password…',
      null, { timeout: 10000 });
    assert.strictEqual(await page.isHidden('#deep-offer'), true, 'the offer hides while busy');
    await page.waitForFunction(() => !document.getElementById('deep-progress').hidden, null, { timeout: 15000 });
    assert.ok((await page.textContent('#deep-step')).length > 0, 'the step text shows while running');
    await page.waitForFunction(() => document.querySelectorAll('.deep-finding').length === 3, null, { timeout: 30000 });
    assert.strictEqual(await page.isHidden('#deep-progress'), true);
    assert.strictEqual(await page.isVisible('#deep-again'), true);
    const restore = await page.textContent('#deep-restore');
    assert.match(restore, /Your network may not be fully restored\. Run these in Terminal:/);
    assert.match(restore, /sudo pfctl -a com\.apple\/251\.qv-leaktest -F all/);
    assert.match(restore, /networksetup -setairportpower en0 on/);
    assert.ok(states.includes('authorizing') && states.includes('running') && states.includes('done'), states.join(','));
    if (process.env.QV_BROWSER_ARTIFACTS) {
      await page.screenshot({ path: path.join(process.env.QV_BROWSER_ARTIFACTS, 'leakcheck-deep.png'), fullPage: true });
    }
  });
  srv.child.stdin.end();
  await new Promise(resolve => srv.child.on('exit', resolve));
});
