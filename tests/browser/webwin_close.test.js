// Web windows closed while their views are still being made, through the real `qv tray`, its
// window host and the web view runtime played by Chromium: nothing of theirs stays in the
// browser, the close is no failure to open, and the next click opens the window again.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withTray } = require('./tray_rig');
const { ORIGIN, sleep, until } = require('./ui_origin');
const WM_CLOSE = 0x0010, WM_ACTIVATE = 0x0006, WM_KEYDOWN = 0x0100, VK_ESCAPE = 0x1b;
// Menu positions, separators counted.
const ITEM = { panel: 0, servers: 8 };

// Clicks the item until a window of that title that is not one of `seen` shows, and returns
// it. The menu drops a click that comes while the item's previous click is still handled, so a
// click may be tried again; a box, where one comes, is answered (the test of boxes counts them).
async function openNew(rig, item, title, seen = new Set()) {
  return until(async () => {
    for (const box of (await rig.cmd('boxes')).boxes) await rig.ok('answer ' + box.id);
    await rig.ok('click ' + item);
    const shown = () => rig.windows().then(ws => ws.find(w => w.title === title && !seen.has(w.hwnd)));
    return until(shown, 'the window', 5000, 20).catch(() => null);
  }, 'a new window ' + title, 60000, 0);
}

async function gone(rig, w) {
  await until(async () => !(await rig.windows()).some(x => x.hwnd === w.hwnd), 'the window to go');
}

// The browser's pages once those of the closed windows had their time to go: they should come
// down to the blank one the browser started with, and a late one would show in the moment after.
async function pagesLeft(rig) {
  await until(async () => (await rig.targets()).length === 1, 'one page', 15000).catch(() => {});
  await sleep(1000);
  return (await rig.targets()).map(x => x.url);
}

const CLOSES = [
  { name: 'the panel dismissed by deactivation', item: ITEM.panel, title: 'qv', message: w => `${w.hwnd} ${WM_ACTIVATE} 0` },
  { name: 'the panel dismissed by Escape', item: ITEM.panel, title: 'qv', message: w => `${w.hwnd} ${WM_KEYDOWN} ${VK_ESCAPE}` },
  { name: 'the servers window closed', item: ITEM.servers, title: 'Servers', message: w => `${w.hwnd} ${WM_CLOSE} 0` },
];

test('windows closed while their views are being made leave no page in the browser', async t => {
  const r = await withTray('quick-close-pages', { args: ['--guardian'] }, async rig => {
    const seen = new Set();
    for (const c of CLOSES) {
      for (const after of [0, 300]) {
        for (let i = 0; i < 10; i++) {
          const w = await openNew(rig, c.item, c.title, seen);
          seen.add(w.hwnd);
          if (after) await sleep(after);
          await rig.ok('send ' + c.message(w));
          await gone(rig, w);
          if (!rig.browser) await rig.attach();
        }
        const left = await pagesLeft(rig);
        assert.deepStrictEqual(left, ['about:blank'], `${c.name} 10 times, ${after} ms after it showed: the browser's pages`);
      }
    }
    assert.ok(!(await rig.windows()).some(w => w.title === 'qv' || w.title === 'Servers'), 'no window is left open');
    assert.ok(!(await rig.targets()).some(x => x.url.startsWith(ORIGIN)));
  });
  if (r && r.skip) t.skip(r.skip);
});

test('a window closed the moment it shows is no failure, and a click after it opens the window again', async t => {
  const r = await withTray('quick-close-click', { args: ['--guardian'] }, async rig => {
    const seen = new Set();
    for (const after of [500, 1200, 2000]) {
      const w = await openNew(rig, ITEM.servers, 'Servers', seen);
      seen.add(w.hwnd);
      await rig.ok(`send ${w.hwnd} ${WM_CLOSE} 0`);
      const closed = Date.now();
      // the click comes `after` ms after the close, or at once after a box is answered
      let answered = false;
      while (Date.now() - closed < after) {
        const box = (await rig.cmd('boxes')).boxes[0];
        if (box) {
          await rig.ok('answer ' + box.id);
          answered = true;
          break;
        }
        await sleep(20);
      }
      // One click, not tried again: a click the tray dropped would open nothing at all.
      await rig.ok('click ' + ITEM.servers);
      const how = answered ? 'at once after the box was answered' : `${after} ms after the close`;
      const again = await until(
        async () => (await rig.windows()).find(x => x.title === 'Servers' && !seen.has(x.hwnd)),
        `the window from a click ${how}`, 20000, 20);
      seen.add(again.hwnd);
      // this one is made whole before it is closed, as the user would
      if (!rig.browser) await rig.attach();
      const page = await rig.page(`${ORIGIN}/servers.html`, again);
      await page.waitForSelector('body[data-ready="1"]');
      await rig.ok(`send ${again.hwnd} ${WM_CLOSE} 0`);
      await gone(rig, again);
      await until(() => page.isClosed(), 'its page to go');
    }
    assert.deepStrictEqual((await rig.ok('shown')).boxes, [], 'no box came for a window its user closed');
  });
  if (r && r.skip) t.skip(r.skip);
});
