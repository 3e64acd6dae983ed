// The desktop of the web-window tests: the rig (web_rig.cpp) with the real tray, the real local
// API routes of the Guardian and the web view runtime played by Chromium, driven one command a
// line; the test attaches to the browser the tray started.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { until } = require('./ui_origin');

class Rig {
  static async start(args = []) {
    const r = new Rig();
    r.child = spawn(process.env.QV_WEB_RIG, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    r.lines = readline.createInterface({ input: r.child.stdout });
    r.waiting = [];
    r.lines.on('line', line => {
      const w = r.waiting.shift();
      if (w) w(JSON.parse(line));
    });
    r.first = await new Promise(resolve => r.waiting.push(resolve));
    return r;
  }
  cmd(line) {
    return new Promise(resolve => {
      this.waiting.push(resolve);
      this.child.stdin.write(line + '\n');
    });
  }
  async ok(line) {
    const a = await this.cmd(line);
    assert.ok(!a.error, line + ': ' + a.error);
    return a;
  }
  async windows() {
    return (await this.cmd('windows')).windows;
  }
  async window(title) {
    return until(async () => (await this.windows()).find(w => w.title === title), 'the window ' + title, 30000);
  }
  // The messages the pages posted, as the host recorded them: {source, method, params}.
  async messages() {
    return (await this.ok('messages')).messages;
  }
  async attach() {
    const ep = await this.ok('endpoint');
    this.browser = await chromium.connectOverCDP(ep.endpoint);
    return this.browser;
  }
  pages() {
    return this.browser.contexts().flatMap(c => c.pages());
  }
  // The browser's own list of its page targets, the blank page it starts with among them.
  async targets() {
    const s = await this.browser.newBrowserCDPSession();
    try {
      return (await s.send('Target.getTargets')).targetInfos.filter(t => t.type === 'page');
    } finally {
      await s.detach().catch(() => {});
    }
  }
  // The page at url of a window the tray shows now (of that window alone, when one is given).
  // A page left from a window that has gone is never taken, and neither is the first of two
  // open windows at that url: the wait goes on until exactly one is there. A page is at url
  // when its document or its target is: a missing file shows the browser's error page, whose
  // document URL is not the one asked for, while its target keeps that URL.
  async page(url, window) {
    let found = [];
    return until(async () => {
      const open = new Set((await this.windows()).map(w => w.hwnd).filter(h => !window || h === window.hwnd));
      const shown = new Set((await this.ok('targets')).targets.filter(t => open.has(t.hwnd)).map(t => t.target));
      found = [];
      for (const p of this.pages()) {
        const s = await p.context().newCDPSession(p).catch(() => null);
        if (!s) continue;
        const info = await s.send('Target.getTargetInfo').catch(() => null);
        await s.detach().catch(() => {});
        if (info && shown.has(info.targetInfo.targetId) && (p.url() === url || info.targetInfo.url === url)) found.push(p);
      }
      return found.length === 1 ? found[0] : null;
    }, 'a page at ' + url + ' of an open window', 30000, 250).catch(err => {
      if (found.length > 1) err.message += ` (${found.length} open windows show it: name the window)`;
      throw err;
    });
  }
  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.child.stdin.end('quit\n');
    await new Promise(r => this.child.on('exit', r));
  }
}

// Runs fn with a rig whose tray has started; a failure leaves a screenshot of every page.
async function withTray(name, { args = [], env = [] } = {}, fn) {
  const rig = await Rig.start(args);
  if (rig.first.skip) return { skip: rig.first.skip };
  try {
    await rig.ok('start ' + env.join(' '));
    await fn(rig);
  } catch (err) {
    const dir = process.env.QV_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'qv-browser');
    fs.mkdirSync(dir, { recursive: true });
    if (rig.browser)
      for (const [i, p] of rig.pages().entries())
        await p.screenshot({ path: path.join(dir, `${name}-${i}.png`) }).catch(() => {});
    const log = await rig.cmd('log');
    err.message += `\n(screenshots in ${dir})\ntray log:\n${log.log}`;
    if (log.guardian !== undefined) err.message += `\nguardian log:\n${log.guardian}`;
    throw err;
  } finally {
    await rig.close();
  }
}

module.exports = { Rig, withTray };
