// Finds the sentences that reach the pages' translation table: every literal a page script
// passes to L, and every template of the doctor's phrases (with the rule review's summaries,
// which the pages look up as they come).
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const UI = path.join(ROOT, 'src', 'tray', 'webui', 'ui');

// JavaScript: the first argument of each L( call when it is a plain string literal.
function jsLiterals(text) {
  const out = [];
  const re = /(?<![\w.$])L\(\s*(['"])((?:\\.|(?!\1)[^\\\n])*)\1\s*[,)]/g;
  for (let m; (m = re.exec(text)); ) out.push(JSON.parse('"' + m[2].replace(/\\'/g, "'").replace(/"/g, '\\"') + '"'));
  return out;
}

function pageSentences() {
  const found = new Map();
  for (const f of fs.readdirSync(UI).filter(f => f.endsWith('.js')).sort())
    for (const s of jsLiterals(fs.readFileSync(path.join(UI, f), 'utf8'))) if (!found.has(s)) found.set(s, f);
  return found;
}

// C++: string literals with their offsets, adjacent ones joined as the compiler joins them.
function cppLiterals(text) {
  const out = [];
  const re = /"((?:\\.|[^"\\\n])*)"/g;
  let m;
  while ((m = re.exec(text))) {
    const value = m[1].replace(/\\u([0-9a-fA-F]{4})/g, (_, h) => String.fromCharCode(parseInt(h, 16))).replace(/\\(["\\'])/g, '$1').replace(/\\n/g, '\n');
    const prev = out[out.length - 1];
    if (prev && /^\s*$/.test(text.slice(prev.end, m.index))) {
      prev.value += value;
      prev.end = re.lastIndex;
    } else out.push({ value, start: m.index, end: re.lastIndex });
  }
  // a literal inside a comment is no literal
  return out.filter(l => !/\/\/[^\n]*$/.test(text.slice(text.lastIndexOf('\n', l.start) + 1, l.start)));
}

// The text of the balanced block that opens with the first `open` after `from`.
function block(text, from, open = '{', close = '}') {
  const start = text.indexOf(open, from);
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    if (text[i] === '"') {
      i++;
      while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
      continue;
    }
    if (text[i] === open) depth++;
    else if (text[i] === close && --depth === 0) return { start, end: i + 1 };
  }
  return { start, end: text.length };
}

// The first argument of a call whose parenthesis or brace is at `at`: up to the top-level comma.
function firstArgument(text, at) {
  const close = text[at] === '(' ? ')' : '}';
  const { end } = block(text, at, text[at], close);
  let depth = 0;
  for (let i = at + 1; i < end - 1; i++) {
    const c = text[i];
    if (c === '"') {
      i++;
      while (i < end && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
      continue;
    }
    if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) depth--;
    else if (c === ',' && depth === 0) return { start: at + 1, end: i };
  }
  return { start: at + 1, end: end - 1 };
}

const within = (lits, r) => lits.filter(l => l.start >= r.start && l.end <= r.end);

// The places where a template's text is kept apart from the call that says it.
const keptApart = [
  // the service states said as they are
  { file: 'src/diag/doctor/checks.cpp', after: 'kWords[] =', pick: lits => lits },
  // what each background task's stop means: the second of each pair
  { file: 'src/diag/doctor/checks.cpp', after: 'workerEffects() {', pick: lits => lits.filter((_, i) => i % 2 === 1) },
  { file: 'src/core/stats/stats.cpp', after: 'UDPNoticeTemplate() const {', pick: lits => lits.filter(l => l.value) },
  { file: 'src/model/rulereview/rulereview.cpp', after: 'std::string Summary(Class c', pick: (lits, text) => lits.filter(l => l.value && !/==\s*$/.test(text.slice(0, l.start))) },
];

function doctorTemplates() {
  const found = new Map();
  const add = (value, where) => {
    if (value && !found.has(value)) found.set(value, where);
  };
  const dirs = ['src/diag/doctor', 'src/guardian/doctorfacts', 'src/diag/platformcheck'];
  for (const d of dirs)
    for (const f of fs.readdirSync(path.join(ROOT, d)).filter(f => f.endsWith('.cpp') && !f.endsWith('_test.cpp')).sort()) {
      const rel = d + '/' + f;
      const text = fs.readFileSync(path.join(ROOT, rel), 'utf8');
      const lits = cppLiterals(text);
      const re = /\b(?:Say\s*\(|Phrase\s*\{)/g;
      for (let m; (m = re.exec(text)); ) {
        const at = m.index + m[0].length - 1;
        const arg = firstArgument(text, at);
        const inside = within(lits, arg);
        // a Phrase{} of nothing, or a phrase made of phrases, has no template here
        if (inside.length) {
          for (const l of inside) add(l.value, rel);
          continue;
        }
        const name = text.slice(arg.start, arg.end).trim();
        const decl = /^k\w+$/.test(name) && new RegExp('\\b' + name + '\\s*=\\s*').exec(text);
        if (decl) {
          const l = lits.find(x => x.start >= decl.index + decl[0].length);
          if (l) add(l.value, rel);
        }
      }
      // the templates of the built-in list lines, handed to a helper that says them
      for (const m of text.matchAll(/\badd\(\s*(?:direct|proxy|other)\s*,/g)) {
        const args = within(lits, block(text, m.index, '(', ')'));
        if (args[1]) add(args[1].value, rel);
      }
    }
  for (const k of keptApart) {
    const text = fs.readFileSync(path.join(ROOT, k.file), 'utf8');
    const at = text.indexOf(k.after);
    if (at < 0) throw new Error(k.file + ' no longer holds ' + k.after);
    for (const l of k.pick(within(cppLiterals(text), block(text, at)), text)) add(l.value, k.file);
  }
  // "{0}" alone is a raw text shown as it is in every language
  found.delete('{0}');
  return found;
}

module.exports = { UI, pageSentences, doctorTemplates, jsLiterals, cppLiterals };
