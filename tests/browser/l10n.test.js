// The pages' Chinese table: its layout, one member for every sentence a page passes to L and
// every doctor phrase template, placeholders kept, and L's lookups over it.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { UI, pageSentences, doctorTemplates, jsLiterals, cppLiterals } = require('./sentences');

const FILE = path.join(UI, 'l10n', 'zh-Hans.json');
const text = fs.readFileSync(FILE, 'utf8');
const table = JSON.parse(text);
const placeholders = s => [...new Set(s.match(/\{\d+\}/g) || [])].sort();

test('the finders read literals as the languages write them', () => {
  assert.deepStrictEqual(
    jsLiterals(`L('a'); L("b {0}", x); L('it\\'s'); xL('no'); o.L('no'); L(k); L('c' + d); L('—', 1)`),
    ['a', 'b {0}', "it's", '—'],
  );
  assert.deepStrictEqual(
    cppLiterals('Say("one "\n    "two", x); // "comment"\nf("\\u00b7 \\"q\\"");').map(l => l.value),
    ['one two', '· "q"'],
  );
});

test('the table is one flat object, one member a line, no member twice', () => {
  assert.strictEqual(text, JSON.stringify(table, null, 2) + '\n', 'written as JSON.stringify(table, null, 2) writes it');
  const names = text.split('\n').filter(l => /^ {2}"/.test(l)).length;
  assert.strictEqual(names, Object.keys(table).length, 'a repeated member would be lost on reading');
  for (const [k, v] of Object.entries(table)) assert.strictEqual(typeof v, 'string', k);
});

test('every sentence of the pages and every doctor template has a member', () => {
  const pages = pageSentences();
  const doctor = doctorTemplates();
  assert.ok(pages.size > 300 && doctor.size > 100, `found ${pages.size} page sentences and ${doctor.size} templates`);
  const missing = [];
  for (const [s, where] of [...pages, ...doctor]) if (!Object.prototype.hasOwnProperty.call(table, s)) missing.push(`${where}: ${JSON.stringify(s)}`);
  assert.deepStrictEqual(missing, []);
});

test('translations keep their placeholders, and the names stay as they are', () => {
  const bad = [];
  for (const [k, v] of Object.entries(table)) {
    const want = placeholders(k);
    const got = placeholders(v);
    // a key that opens with a placeholder may say the matter without it
    const allowed = /^\{\d+\}/.test(k) ? want.filter(p => got.includes(p) || k.startsWith(p)) : want;
    if (got.some(p => !want.includes(p)) || (!/^\{\d+\}/.test(k) && got.join() !== want.join()) || allowed.length !== want.length)
      bad.push(`${JSON.stringify(k)} -> ${JSON.stringify(v)}`);
  }
  assert.deepStrictEqual(bad, []);
  for (const name of ['Linux', 'Tailscale', 'Windows', 'ZeroTier', 'qv', '{0} ms', '{0} {1}ms', '*.example.com'])
    assert.strictEqual(table[name], name);
  assert.strictEqual(table['Only this PC'], '仅这台电脑');
  assert.ok(!Object.keys(table).some(k => /this Mac|macOS/.test(k) && !doctorTemplates().has(k)), 'pages name this machine a PC');
});

test('L over the table: reordered placeholders, missing arguments and sentences', async () => {
  const { setLanguage, L, currentLanguage } = await import(path.join(UI, 'l10n.js'));
  setLanguage('zh-Hans', table);
  assert.strictEqual(currentLanguage(), 'zh-Hans');
  assert.strictEqual(L('a lot of UDP dials are failing: {0} of {1}', 3, 7), '很多 UDP 连接在失败:7 次里 3 次');
  assert.strictEqual(L('{0} failed · {1} warnings · {2} not checked', 1, 2), '1 项失败 · 2 项警告 · {2} 项未检查');
  assert.strictEqual(L('not a sentence of any page'), 'not a sentence of any page');
  assert.strictEqual(L('constructor'), 'constructor', 'an inherited property is no member');
  setLanguage('fr', table);
  assert.strictEqual(L('Remove'), 'Remove');
});
