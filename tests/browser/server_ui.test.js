// The server's web admin page in a real Chromium, inside the VPS namespace of the test that
// runs this file, against the real `qv server ui` on the URL it printed (QV_UI_URL).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withPage, closeBrowser } = require('./browser');

const url = process.env.QV_UI_URL;
const phase = process.env.QV_UI_PHASE || 'reality';
const origin = new URL(url).origin;

test.after(closeBrowser);

async function listNames(page) {
  return page.$$eval('#list li .name', els => els.map(e => e.textContent));
}

async function waitStatus(page, text) {
  await page.waitForFunction(t => document.getElementById('status').textContent === t, text);
}

if (phase === 'reality') {
  test('create, show, copy and revoke links; the page follows every answer', async () => {
    await withPage('server-ui-reality', { permissions: ['clipboard-read', 'clipboard-write'] }, async page => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('list').textContent === 'No links yet.');
      assert.strictEqual(await page.isVisible('#host-field'), false, 'a reality link carries its host');
      assert.strictEqual(await page.isVisible('#result'), false);
      assert.ok(await page.$eval('#create-button', b => b.classList.contains('primary')));

      await page.fill('#name', ' guest ');
      await page.click('#create-button');
      await waitStatus(page, 'Created guest.');
      assert.strictEqual(await page.textContent('#result-heading'), 'Link for guest');
      const link = await page.textContent('#result-link');
      assert.match(link, /^qv:\/\//);
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'copy', 'focus moves to Copy');
      assert.strictEqual(await page.$eval('#create-button', b => b.classList.contains('primary')), false);
      await page.waitForFunction(() => document.querySelectorAll('#list li .name').length === 1);
      assert.strictEqual(await page.textContent('#list .pill'), 'active');
      assert.ok(await page.$eval('#list .pill', p => p.classList.contains('good')));

      await page.click('#copy');
      await waitStatus(page, 'Copied.');
      assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), link);

      await page.fill('#name', 'amy');
      await page.click('#create-button');
      await waitStatus(page, 'Created amy.');
      await page.waitForFunction(() => document.querySelectorAll('#list li .name').length === 2);
      assert.deepStrictEqual(await listNames(page), ['amy', 'guest']);
      const amyLink = await page.textContent('#result-link');
      assert.notStrictEqual(amyLink, link);

      await page.click('button[aria-label="Show link for guest"]');
      await waitStatus(page, 'Showing guest.');
      assert.strictEqual(await page.textContent('#result-link'), link, 'the same link is shown again');

      // A refused confirmation changes nothing.
      let asked = '';
      page.once('dialog', d => { asked = d.message(); d.dismiss(); });
      await page.click('button[aria-label="Revoke link for guest"]');
      assert.strictEqual(asked, 'Revoke guest? Their link stops working right away.');
      assert.deepStrictEqual(await listNames(page), ['amy', 'guest']);
      assert.strictEqual(await page.isVisible('#result'), true);

      // Accepted: gone, the card that showed it hidden, focus back on the name field.
      page.once('dialog', d => d.accept());
      await page.focus('button[aria-label="Revoke link for guest"]');
      await page.keyboard.press('Enter');
      await waitStatus(page, 'Revoked guest.');
      await page.waitForFunction(() => document.querySelectorAll('#list li .name').length === 1);
      assert.deepStrictEqual(await listNames(page), ['amy']);
      assert.strictEqual(await page.isVisible('#result'), false);
      assert.strictEqual(await page.textContent('#result-link'), '');
      assert.ok(await page.$eval('#create-button', b => b.classList.contains('primary')));
      // The revoked row's buttons and their position are gone: focus goes to the name field.
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'name');

      // A bad name is refused with the name check's text, in the error colour.
      await page.fill('#name', 'a.b');
      await page.click('#create-button');
      await waitStatus(page, 'a share name may only contain letters, digits, - and _');
      assert.ok(await page.$eval('#status', s => s.classList.contains('error')));
    });
  });
} else {
  test('a hysteria2 server shows no form', async () => {
    await withPage('server-ui-hysteria2', {}, async page => {
      await page.goto(url);
      await page.waitForSelector('#no-create', { state: 'visible' });
      assert.strictEqual(await page.textContent('#no-create'),
        'This server does not support separate links for each person.');
      assert.strictEqual(await page.isVisible('#create'), false);
    });
  });
}
