// The servers, rules and panel pages in Chromium, each against a web view host played by the
// test (pagehost.js): it records every message a page posts and answers like the Guardian and
// the tray would, so the tests count requests and drive the pages' clocks.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { withPage, closeBrowser } = require('./browser');
const { openPage, ok, refused, texts } = require('./pagehost');
const { until } = require('./ui_origin');

test.after(closeBrowser);

const fold = s => s.replace(/\s+/g, ' ').trim();
const textOf = (page, selector) => page.$eval(selector, e => e.textContent).then(fold);

test('servers: one test at open and none on status; the Core running B while A is selected; a switch not applied', async () => {
  await withPage('servers', {}, async page => {
    const list = {
      servers: [
        { name: 'A', host: 'a.example', port: 443, current: true },
        { name: 'B', host: 'b.example', port: 8443 },
      ],
      current: 'A',
      running: 'B',
    };
    const status = { capabilities: ['servers', 'servers_edit'], core: { reachable: true, tunnel_healthy: true, latency_ms: 61.4, transport: 'reality' } };
    const host = await openPage(page, 'servers.html', {
      answer: (method, p) => {
        if (method === 'guardian.servers') return ok(list);
        if (method === 'guardian.status') return ok(status);
        if (method === 'guardian.serversAction' && p.action === 'probe')
          return ok({ ...list, servers: [list.servers[0], { ...list.servers[1], probe: { measured: true, reachable: false, error_code: 'refused' } }] });
        if (method === 'guardian.serversAction' && p.action === 'switch') return ok({ name: p.name, host: 'b.example' });
      },
    });
    assert.strictEqual(host.count('guardian.serversAction', 'probe'), 1);
    const row = name =>
      page.$eval(`.server-row[data-name="${name}"]`, e => {
        const t = s => [...e.querySelectorAll(s)].map(x => x.textContent);
        return { label: t('.server-label'), notes: t('.server-note'), orange: t('.server-note.orange'), reading: t('.server-reading'), button: t('button.use'), dot: e.querySelector('.server-dot').className };
      });
    assert.deepStrictEqual(await row('A'), { label: ['ASelected'], notes: ['qv is actually using B right now.'], orange: ['qv is actually using B right now.'], reading: [], button: [], dot: 'server-dot' });
    assert.deepStrictEqual(await row('B'), {
      label: ['B'],
      notes: ['in use right now, though another server is selected'],
      orange: ['in use right now, though another server is selected'],
      reading: ['61 ms'],
      button: ['Set as Selected'],
      dot: 'server-dot green',
    });
    // the "⋯" menu: Remove is not offered for the current server
    await page.click('.server-row[data-name="A"] .server-edit');
    assert.deepStrictEqual(await texts(page, '.popup-item'), ['Replace Link…', 'Remove…']);
    assert.deepStrictEqual(await texts(page, '.popup-item.disabled'), ['Remove…']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.popup-menu', { state: 'detached' });

    // a status event reloads list and status only
    const before = host.count('guardian.servers');
    await host.emitStatus();
    await until(() => host.count('guardian.servers') > before, 'the reload');
    await until(() => host.count('guardian.status') >= 2, 'the status reload');
    assert.strictEqual(host.count('guardian.serversAction', 'probe'), 1, 'no test after a status event');

    // the carrying server set as selected; the answer says nothing of applied
    await page.click('.server-row[data-name="B"] button.use');
    assert.strictEqual(await textOf(page, 'dialog.sheet .sheet-title'), 'Set as selected server?');
    await page.click('dialog.sheet button.primary');
    await page.waitForSelector('dialog.sheet .sheet-title:text("Saved, but not applied yet")');
    assert.match(await textOf(page, 'dialog.sheet .sheet-note'), /^Your traffic already leaves from B \(b\.example\)|^Saved B \(b\.example\) as your server, but qv could not tell/);
    const sw = host.calls.filter(c => c.params && c.params.action === 'switch');
    assert.deepStrictEqual(sw.map(c => c.params), [{ action: 'switch', name: 'B' }]);
    assert.deepStrictEqual(host.errors, []);
  });
});

// A Guardian's rules route in a few lines: the lists, a risky-direct check, and the status of a
// Core that reports usage and the share of connections.
function rulesGuardian({ proxy = [], direct = [] } = {}) {
  const g = { direct: [...direct], proxy: [...proxy], custom: [...direct] };
  const risky = p => /(^|\.)github\.io$/.test(p.replace(/^\*\./, ''));
  g.list = () => ({ direct: [...g.direct], proxy: [...g.proxy], custom: [...g.custom], groups: [], global: false, review: { findings: [] }, requires_restart: false, origins: {} });
  g.status = { capabilities: ['rules', 'explain'], core: { reachable: true, proxy_conns: 30, direct_conns: 10, rule_history_usable: true, rule_hits: [{ kind: 'proxy', rule: 'used.example', attempts: 9, total: 1234 }] } };
  g.answer = (method, p) => {
    if (method === 'guardian.rules') return ok(g.list());
    if (method === 'guardian.status') return ok(g.status);
    if (method !== 'guardian.changeRule') return undefined;
    const lists = p.kind === 'direct' ? [g.direct, g.custom] : [g.proxy];
    if (p.action === 'add') {
      if (p.kind === 'direct' && risky(p.pattern) && !p.force) return refused('rules_risky_direct', 'Guardian /v1/rules returned 409 (code=rules_risky_direct)', 409);
      for (const l of lists) if (!l.includes(p.pattern)) l.push(p.pattern);
    } else for (const l of lists) if (l.includes(p.pattern)) l.splice(l.indexOf(p.pattern), 1);
    return ok(g.list());
  };
  return g;
}

test('rules: the split bar, usage, 17 removals, a risky flip cancelled then forced, Add Anyway, and a range', async () => {
  await withPage('rules', {}, async page => {
    const many = Array.from({ length: 17 }, (_, i) => 'r' + String(i).padStart(2, '0') + '.example');
    const g = rulesGuardian({ proxy: ['used.example', 'x.github.io', ...many] });
    const host = await openPage(page, 'rules.html', { answer: g.answer });
    assert.strictEqual(await textOf(page, '.split-text'), '75% through the tunnel · 25% direct');
    assert.strictEqual(await page.$eval('.split-tunnel', e => e.style.width), '75%');
    assert.strictEqual(await textOf(page, '.rule-row[data-pattern="used.example"] .rule-usage'), '1.2k uses');
    assert.ok(await page.$eval('.rule-row[data-pattern="r00.example"]', e => e.classList.contains('unused')), 'a rule the Core never saw is dimmed');
    assert.strictEqual(await page.$('.rule-row[data-pattern="r00.example"] .rule-usage'), null);

    const changes = () => host.calls.filter(c => c.method === 'guardian.changeRule').map(c => c.params);
    const press = sel => page.$eval(sel, b => b.click());
    for (const r of many) {
      await press(`.rule-row:not(.removed)[data-pattern="${r}"] button.remove`);
      await page.waitForSelector(`.rule-row.removed[data-pattern="${r}"]`);
    }
    assert.strictEqual((await page.$$('.rule-row.removed')).length, 16);
    assert.strictEqual(await page.$('.rule-row[data-pattern="r00.example"]'), null, 'the first removal is no longer offered for undo');
    assert.strictEqual(await textOf(page, '.rule-row.removed[data-pattern="r16.example"] .struck'), 'Removed r16.example');
    assert.ok(changes().every(c => c.action === 'remove' && c.force === false));
    await press('.rule-row.removed[data-pattern="r16.example"] button.undo');
    await page.waitForSelector('.rule-row:not(.removed)[data-pattern="r16.example"]');
    assert.deepStrictEqual(changes().at(-1), { action: 'add', kind: 'proxy', pattern: 'r16.example', force: true, app: null });
    assert.strictEqual((await page.$$('.rule-row.removed')).length, 15);

    // a flip to direct that the Guardian calls risky: cancelled, nothing more is sent
    let n = changes().length;
    await press('.rule-row[data-pattern="x.github.io"] button.flip');
    await page.waitForSelector('dialog.sheet .sheet-title:text("Could not switch that rule")');
    await page.click('dialog.sheet button:text("Cancel")');
    await until(async () => !(await page.$('dialog.sheet')), 'the question to close');
    assert.deepStrictEqual(changes().slice(n), [{ action: 'add', kind: 'direct', pattern: 'x.github.io', force: false, app: null }]);
    assert.ok(g.proxy.includes('x.github.io') && !g.direct.includes('x.github.io'));
    // and forced: the add again with force, then the remove
    n = changes().length;
    await press('.rule-row[data-pattern="x.github.io"] button.flip');
    await page.click('dialog.sheet button:text("Add Anyway")');
    await page.waitForSelector('.rule-row[data-kind="direct"][data-pattern="x.github.io"]');
    assert.deepStrictEqual(changes().slice(n).map(c => [c.action, c.kind, c.force]), [['add', 'direct', false], ['add', 'direct', true], ['remove', 'proxy', false]]);
    assert.strictEqual(await page.$('.banner'), null, 'a flip in effect says nothing');

    // the form: a refusal, then Add Anyway for another text goes without force
    await page.click('#add');
    await page.fill('dialog.add-rule input.pattern', '*.me.github.io');
    assert.ok(await page.$eval('dialog.add-rule button.anyway', b => b.hidden));
    await page.click('dialog.add-rule button:text-is("Add")');
    await page.waitForSelector('dialog.add-rule button.anyway:not([hidden])');
    assert.match(await textOf(page, 'dialog.add-rule .sheet-note'), /^Anyone can create a subdomain there/);
    await page.fill('dialog.add-rule input.pattern', 'other.github.io');
    n = changes().length;
    await page.click('dialog.add-rule button.anyway');
    await until(() => changes().length > n, 'the second add');
    assert.deepStrictEqual(changes().at(-1), { action: 'add', kind: 'direct', pattern: 'other.github.io', force: false, app: null });
    assert.ok(await page.$('dialog.add-rule'), 'refused again, the form stays');
    await page.click('dialog.add-rule button.anyway');
    await page.waitForSelector('dialog.add-rule', { state: 'detached' });
    assert.deepStrictEqual(changes().at(-1), { action: 'add', kind: 'direct', pattern: 'other.github.io', force: true, app: null });
    assert.strictEqual(await textOf(page, '.banner .title'), 'other.github.io will always go direct');
    assert.strictEqual(await textOf(page, '.banner .note'), 'The change is already in effect. New connections follow the new rules.');

    // an address range reaches the Guardian; a text that is neither is refused on the page
    await page.click('#add');
    await page.fill('dialog.add-rule input.pattern', 'nodots');
    await page.keyboard.press('Enter');
    assert.strictEqual(await textOf(page, 'dialog.add-rule .sheet-note'), 'nodots is not a domain');
    await page.fill('dialog.add-rule input.pattern', '1.2.3.0/24');
    await page.click('dialog.add-rule .segmented button[data-kind="proxy"]');
    await page.press('dialog.add-rule input.pattern', 'Enter');
    await page.waitForSelector('.rule-row[data-pattern="1.2.3.0/24"]');
    assert.deepStrictEqual(changes().at(-1), { action: 'add', kind: 'proxy', pattern: '1.2.3.0/24', force: false, app: null });
    assert.deepStrictEqual(host.errors, []);
  });
});

test('panel: the 2 s and 10 s readings, none while hidden, latency and rate forms, protection off, Ctrl+Q', async () => {
  await withPage('panel', {}, async page => {
    let status = { display: 'protected', capabilities: ['apps', 'rules', 'servers'], core: { reachable: true, tunnel_healthy: true, latency_ms: 0, server: 'A' } };
    let rate = { up: 999999, down: 1000000 };
    const apps = { subscribed: true, report: { groups: [{ path: 'tunnel', rows: [{ app: 'Browser', bytes_up: 6000, bytes_down: 60000, bytes_up_rate: 276000, bytes_down_rate: 1000 }] }] } };
    const host = await openPage(page, 'panel.html', {
      clock: true,
      answer: method => {
        if (method === 'guardian.status') return ok(status);
        if (method === 'guardian.servers') return ok({ servers: [{ name: 'A', host: 'a.example', current: true }], current: 'A' });
        if (method === 'guardian.rules') return ok({ direct: [], proxy: ['b.example'], custom: [], groups: [], global: false });
        if (method === 'native.networkRate') return ok(rate);
        if (method === 'guardian.apps') return ok(apps);
        // as this edition's tray answers them
        if (['native.panelState', 'native.quit'].includes(method)) return refused('unsupported', method);
      },
    });
    const ping = () => page.$eval('.ping-row', e => [e.querySelector('.ping-dot').className, e.querySelector('.ping-value').textContent]);
    const speed = () => page.$$eval('.speed-value', els => els.map(e => e.textContent));
    assert.deepStrictEqual(await ping(), ['ping-dot grey', '—'], 'an unmeasured latency is no zero');
    assert.deepStrictEqual(await speed(), ['999 kB/s', '1.0 MB/s']);
    assert.strictEqual(await textOf(page, '.top-app'), 'Browser↑ 276 k ↓ 1 k');
    assert.strictEqual(host.count('guardian.apps'), 1);
    assert.strictEqual(host.count('native.panelState'), 1);
    assert.strictEqual(await page.$('.banner'), null, 'a refused panelState only leaves the shell\'s parts undrawn');

    // every 2 s the rate and the shell; every fifth tick the applications too
    rate = { up: 9960000, down: 10400000 };
    await page.clock.runFor(8000);
    await until(() => host.count('native.networkRate') === 5, 'four ticks');
    assert.strictEqual(host.count('guardian.apps'), 1);
    await until(async () => (await speed()).join() === '10.0 MB/s,10 MB/s', 'the new rate drawn');
    await page.clock.runFor(2000);
    await until(() => host.count('guardian.apps') === 2, 'the fifth tick');

    // hidden, nothing is asked; shown again, the applications at once
    await page.evaluate(() => window.qvTestSetHidden(true));
    const asked = host.calls.length;
    await page.clock.runFor(30000);
    await new Promise(r => setTimeout(r, 300));
    assert.strictEqual(host.calls.length, asked, 'nothing while hidden');
    await page.evaluate(() => window.qvTestSetHidden(false));
    await until(() => host.count('guardian.apps') === 3, 'the call on showing');
    assert.strictEqual(host.calls.length, asked + 1);

    // latency thresholds through status events
    for (const [ms, dot, text] of [[149, 'green', '149 ms'], [150, 'yellow', '150 ms'], [400, 'red', '400 ms']]) {
      status = { ...status, core: { ...status.core, latency_ms: ms } };
      await host.emitStatus();
      await until(async () => (await ping()).join() === `ping-dot ${dot},${text}`, 'the ping at ' + ms);
    }

    // protection off: the switch off, ping dimmed, speed still real, apps dimmed, Apps greyed
    status = { display: 'off', capabilities: status.capabilities, core: { reachable: false } };
    rate = { up: 5000, down: 0 };
    await host.emitStatus();
    await page.waitForSelector('.card.protection button.switch:not(.on)');
    assert.deepStrictEqual(await ping(), ['ping-dot grey', '—']);
    assert.ok(await page.$eval('.card.facts', e => e.classList.contains('dimmed')));
    assert.deepStrictEqual(await speed(), ['5 kB/s', '0 kB/s']);
    assert.strictEqual(await textOf(page, '.card.apps .note'), 'Only while qv is protecting');
    assert.ok(await page.$eval('.card.apps', e => e.classList.contains('dimmed')));
    assert.ok(await page.$eval('.launcher[data-window="apps"]', b => b.disabled));
    assert.ok(!(await page.$eval('.launcher[data-window="checks"]', b => b.disabled)));
    const appsCalls = host.count('guardian.apps');
    await page.clock.runFor(10000);
    await until(() => host.count('native.networkRate') >= 12, 'the ticks while off');
    assert.strictEqual(host.count('guardian.apps'), appsCalls, 'no applications while protection is off');

    // Ctrl+Q in this edition: the tray answers it as unsupported
    await page.keyboard.press('Control+q');
    await page.waitForSelector('.banner .title:text("Last operation failed")');
    assert.strictEqual(await textOf(page, '.banner .note'), 'native.quit');
    assert.strictEqual(host.count('native.quit'), 1);
    assert.deepStrictEqual(host.errors, []);
  });
});

test('servers: the add form checks the link, switches to the typed name, and a rename to the same name sends nothing', async () => {
  await withPage('servers-edit', {}, async page => {
    const list = { servers: [{ name: 'A', host: 'a.example', port: 443, current: true }], current: 'A' };
    const host = await openPage(page, 'servers.html', {
      answer: (method, p) => {
        if (method === 'guardian.servers') return ok(list);
        if (method === 'guardian.status') return ok({ capabilities: ['servers', 'servers_edit', 'servers_rename'], core: { reachable: false } });
        if (method === 'native.clipboardLink') return ok('vless://not-a-qv-link');
        if (method === 'guardian.serversAction' && p.action === 'add') return ok({ ...list, servers: [...list.servers, { name: 'tokyo', host: 't.example', port: 443 }] });
        if (method === 'guardian.serversAction' && p.action === 'switch') return ok({ name: p.name, host: 't.example', applied: true });
      },
    });
    assert.strictEqual(host.count('guardian.serversAction', 'probe'), 0, 'one server: nothing to test');
    const actions = () => host.calls.filter(c => c.method === 'guardian.serversAction').map(c => c.params);

    await page.click('.add-server');
    await page.click('.popup-item:text("Add an Existing Server…")');
    await until(async () => (await page.inputValue('dialog.sheet input.link')) === 'vless://not-a-qv-link', 'the clipboard');
    await page.click('dialog.sheet button.primary');
    assert.match(await textOf(page, 'dialog.sheet .sheet-note'), /^Paste a qv link to continue\./);
    assert.deepStrictEqual(actions(), [], 'nothing sent for a link of another scheme');
    await page.fill('dialog.sheet input.link', 'qv://abc');
    await page.fill('dialog.sheet input.name', 'tokyo');
    // Return twice before the answer: one add goes out
    await page.$eval('dialog.sheet input.name', e => {
      for (let i = 0; i < 2; i++) e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await page.waitForSelector('dialog.sheet .sheet-title:text("Switched")');
    assert.deepStrictEqual(actions(), [{ action: 'add', link: 'qv://abc', name: 'tokyo' }, { action: 'switch', name: 'tokyo' }], 'an answer without added: the typed name');
    assert.strictEqual(await textOf(page, 'dialog.sheet .sheet-note'), 'Added tokyo. Your traffic now leaves from tokyo (t.example).');
    await page.click('dialog.sheet button.primary');

    await page.click('.server-row[data-name="A"] .server-edit');
    await page.click('.popup-item:text("Rename…")');
    await page.waitForSelector('dialog.sheet input.name');
    await page.fill('dialog.sheet input.name', 'x'.repeat(33));
    await page.press('dialog.sheet input.name', 'Enter');
    assert.match(await textOf(page, 'dialog.sheet .sheet-note'), /^Use at most 32 characters\./);
    await page.fill('dialog.sheet input.name', ' A ');
    await page.press('dialog.sheet input.name', 'Enter');
    await page.waitForSelector('dialog.sheet', { state: 'detached' });
    assert.strictEqual(actions().filter(a => a.action === 'rename').length, 0);
    assert.deepStrictEqual(host.errors, []);
  });
});
