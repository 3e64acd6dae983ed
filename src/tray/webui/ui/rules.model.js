// Every decision and sentence of the rules page, as plain functions of plain data. Usage and
// failure figures come only from a Core that answered; without one the page says it cannot
// tell, never zero.
import { L } from './l10n.js';
import { answeringCore } from './guardian.model.js';

export { answeringCore };
export const maxPendingRuleRemovals = 16;

const keyOf = (kind, pattern) => kind + '|' + String(pattern || '').trim().toLowerCase();
const arr = v => (Array.isArray(v) ? v : []);
const bare = p => String(p || '').replace(/^\*\./, '').toLowerCase();

// The first entry for a kind and pattern wins.
function firstByKey(entries, kindOf, patternOf) {
  const m = new Map();
  for (const e of arr(entries)) {
    if (!e) continue;
    const k = keyOf(kindOf(e), patternOf(e));
    if (!m.has(k)) m.set(k, e);
  }
  return m;
}

export function rulesModeTitle(global) {
  if (global === true) return L('Global');
  if (global === false) return L('Smart routing');
  return '';
}

export function rulesModeNote(global) {
  return global ? L('Everything goes through the tunnel, China included.') : L('Mainland China sites go direct. Everything else goes through the tunnel.');
}

// The tunnel's share of connections: {tunnel, direct} percentages, or null without both counts.
export function trafficSplit(core) {
  if (!core) return null;
  const p = core.proxy_conns;
  const d = core.direct_conns;
  if (typeof p !== 'number' || typeof d !== 'number' || !(p + d > 0)) return null;
  const tunnel = Math.round((100 * p) / (p + d));
  return { tunnel, direct: 100 - tunnel };
}

export function trafficSplitText(core) {
  const s = trafficSplit(core);
  return s ? L('{0}% through the tunnel', s.tunnel) + ' · ' + L('{0}% direct', s.direct) : '';
}

export function ruleWindowCaveatNote(list, core) {
  const noReview = !list || !list.review;
  if (noReview && !core) return L('Rules have not been checked: this version of qv does not check them, and qv is off, so it could not see which rules are failing.');
  if (noReview) return L('Rules have not been checked: this version of qv does not check them.');
  if (!core) return L('Rules have not been checked: qv is off, so it could not see which rules are failing.');
  return '';
}

// "on", "off", "mostlyOff" or "mixed".
export function presetReading(group) {
  if (group.state === 'on') return 'on';
  if (group.state === 'off') return 'off';
  const total = Number(group.total) || 0;
  const installed = Number(group.installed) || 0;
  return total > 0 && 2 * installed < total ? 'mostlyOff' : 'mixed';
}

// The direct rules listed as the user's: their own, plus those only in presets read "mostlyOff".
export function userDirectRules(list) {
  const custom = arr(list.custom).map(p => String(p).toLowerCase());
  const groups = arr(list.groups);
  const readings = groups.map(presetReading);
  const inGroup = (pattern, want) =>
    groups.some((g, i) => (want(readings[i])) && arr(g.domains).some(d => String(d).toLowerCase() === pattern));
  return arr(list.direct).filter(p => {
    const l = String(p).toLowerCase();
    if (custom.includes(l)) return true;
    return inGroup(l, r => r === 'mostlyOff') && !inGroup(l, r => r !== 'mostlyOff');
  });
}

function isAddressPattern(p) {
  return p.includes('/') || p.includes(':') || /^[0-9.]+$/.test(p);
}

export function tunnelRuleRole(pattern, direct, global) {
  const p = bare(pattern);
  if (isAddressPattern(p)) return '';
  let best = '';
  for (const d of arr(direct)) {
    const b = bare(d);
    if (b && p !== b && p.endsWith('.' + b) && b.length > bare(best).length) best = d;
  }
  if (best) return L('Taken out of {0}', best);
  if (global === true) return L('In global mode this goes through the tunnel anyway');
  return '';
}

// The rows of the user's rules (and of shared rules with removable false).
export function ruleRows(list, status) {
  const core = answeringCore(status);
  const failures = firstByKey(core && core.failing_rules, e => e.kind, e => e.rule);
  const findings = firstByKey(list.review && list.review.findings, e => e.kind, e => e.rule);
  const origins = list.origins && typeof list.origins === 'object' ? list.origins : {};
  const hitsOf = (kind, pattern) => {
    if (!core) return null;
    let sum = 0;
    for (const h of arr(core.rule_hits))
      if (h && h.kind === kind && String(h.rule || '').toLowerCase() === String(pattern).toLowerCase())
        sum += Number(core.rule_history_usable ? h.total : h.attempts) || 0;
    return sum;
  };
  const row = (kind, pattern, removable) => {
    const k = keyOf(kind, pattern);
    return {
      kind,
      pattern,
      failure: failures.get(k) || null,
      verdict: findings.get(k) || null,
      app: Object.prototype.hasOwnProperty.call(origins, k) ? origins[k] : '',
      role: kind === 'proxy' ? tunnelRuleRole(pattern, list.direct, list.global) : '',
      hits: hitsOf(kind, pattern),
      removable,
    };
  };
  const rows = [...userDirectRules(list).map(p => row('direct', p, true)), ...arr(list.proxy).map(p => row('proxy', p, true))];
  return sortRuleRows(rows);
}

const severityOrder = ['risky_direct', 'overridden_by_opposite_kind', 'shadowed_by_user_rule', 'shadowed_by_builtin_list', 'dead'];

export function ruleRowSeverity(row) {
  if (row.verdict) {
    const i = severityOrder.indexOf(row.verdict.class);
    return i >= 0 ? i : severityOrder.length;
  }
  if (row.failure && Number(row.failure.failures) > 0) return severityOrder.length + 1;
  return severityOrder.length + 2;
}

export function sortRuleRows(rows) {
  return rows
    .map((r, i) => ({ r, i }))
    .sort((a, b) => {
      const s = ruleRowSeverity(a.r) - ruleRowSeverity(b.r);
      if (s) return s;
      const x = bare(a.r.pattern);
      const y = bare(b.r.pattern);
      if (x !== y) return x < y ? -1 : 1;
      return a.i - b.i;
    })
    .map(x => x.r);
}

function findingText(f) {
  if (f.summary) return L(f.summary);
  if (f.class) return L('qv flagged this rule ({0}).', f.class);
  return L('qv flagged this rule, and this version could not say why.');
}

// The detail line: {text, red} or null.
export function ruleRowDetail(row) {
  const parts = [];
  if (row.verdict) parts.push(findingText(row.verdict) + (row.verdict.covered_by ? ' ← ' + row.verdict.covered_by : ''));
  const f = row.failure;
  if (f && Number(f.attempts) > 0) {
    const failures = Number(f.failures) || 0;
    const attempts = Number(f.attempts);
    parts.push(failures >= attempts ? L('All recent connections failed') : L('{0}% of recent connections failed', Math.round((100 * failures) / attempts)));
  }
  if (!parts.length) return null;
  return { text: parts.join(' · '), red: (row.verdict && row.verdict.class === 'risky_direct') || !!f };
}

export function ruleUsageText(hits) {
  if (hits == null || hits === 0) return '';
  if (hits < 1000) return L('{0} uses', hits);
  return L('{0}k uses', (hits / 1000).toFixed(1));
}

export function flipTitle(kind) {
  return kind === 'direct' ? L('Send it through the tunnel') : L('Make it go direct');
}

export function flipHint(kind) {
  return kind === 'direct' ? L("Goes through your server. Sites see the server's IP.") : L('Uses your own network. Sites see your real IP.');
}

// The one remedy button of a row: {action, title} or null.
export function ruleRowRemedy(row) {
  if (!row.removable) return null;
  if (row.failure && Number(row.failure.failures) > 0)
    return { action: 'flip', title: row.kind === 'direct' ? L('Try Through the Tunnel') : L('Try Going Direct') };
  if (row.verdict && row.verdict.class === 'dead') return { action: 'remove', title: L('Remove') };
  return null;
}

// A pending removal: {kind, pattern, position, app}; a load or a change that shows the rule again drops it.
export function prunePendingRemovals(pending, rows) {
  const present = new Set(rows.map(r => keyOf(r.kind, r.pattern)));
  return pending.filter(p => !present.has(keyOf(p.kind, p.pattern)));
}

export function addPendingRemoval(pending, entry) {
  return [...pending, entry].slice(-maxPendingRuleRemovals);
}

// The rows with the pending removals put back where they were: [{row} | {removed}].
export function ruleTableEntries(rows, pending) {
  const out = rows.map(r => ({ row: r }));
  const sorted = [...pending].sort((a, b) => a.position - b.position);
  for (const p of sorted) out.splice(Math.min(Math.max(0, p.position), out.length), 0, { removed: p });
  return out;
}

export function filterRuleEntries(entries, search) {
  const q = String(search || '').trim().toLowerCase();
  if (!q) return entries;
  return entries.filter(
    e => e.removed || e.row.pattern.toLowerCase().includes(q) || String(e.row.app || '').toLowerCase().includes(q),
  );
}

export function emptyRulesText(search) {
  return String(search || '').trim() ? L('None of your rules match.') : L('You have not added any rules');
}

// Groups by application: [{title, entries}]; no titles when no row has an application.
export function ruleSections(entries) {
  const appOf = e => (e.row ? e.row.app : e.removed.app) || '';
  if (!entries.some(e => appOf(e))) return [{ title: '', entries }];
  const names = [...new Set(entries.map(appOf).filter(Boolean))].sort((a, b) =>
    a.localeCompare(b, undefined, { sensitivity: 'base' }),
  );
  const sections = names.map(n => ({ title: n, entries: entries.filter(e => appOf(e) === n) }));
  const other = entries.filter(e => !appOf(e));
  if (other.length) sections.push({ title: L('Other'), entries: other });
  return sections;
}

export function userRulesCardTitle(count) {
  return L('Added by you ({0})', count);
}

export function userRulesCardNote(global) {
  return global === true
    ? L('These come before the mode. The direct ones are the only sites that skip the tunnel.')
    : L('These exceptions come before the built-in China list.');
}

export function removedText(pattern) {
  return L('Removed {0}', pattern);
}

// The shared card: {title, rows} or null when nothing matches.
export function sharedRuleSection(list, status, search) {
  const direct = arr(list.shared_direct);
  const proxy = arr(list.shared_proxy);
  if (!direct.length && !proxy.length) return null;
  const core = answeringCore(status);
  const failures = firstByKey(core && core.failing_rules, e => e.kind, e => e.rule);
  const q = String(search || '').trim().toLowerCase();
  const rows = [...direct.map(p => ['direct', p]), ...proxy.map(p => ['proxy', p])]
    .filter(([, p]) => !q || String(p).toLowerCase().includes(q))
    .map(([kind, pattern]) => ({ kind, pattern, failure: failures.get(keyOf(kind, pattern)) || null, verdict: null, app: '', role: '', hits: null, removable: false, direction: kind === 'direct' ? L('Direct') : L('Through tunnel') }));
  if (!rows.length) return null;
  return { title: list.shared_from ? L('Rules from {0}', list.shared_from) : L('Rules from your admin'), rows };
}

const presetColours = { apple: '#8e8e93', tencent: '#34c759', 'china-cdn': '#ff9500', gaming: '#5856d6', douban: '#00a65a' };
const presetSubtitles = {
  gaming: () => L('Game downloads and cloud saves come straight from the CDN'),
  apple: () => L('iCloud sync, Game Center and the App Store stay responsive'),
  tencent: () => L('WeChat, Tencent Meeting and QQ sign-in, chat and media'),
  'china-cdn': () => L('Chinese apps, video and shopping load from nearby servers'),
  douban: () => L('Douban pages and images load as from inside China'),
};

export function presetTrailing(p) {
  const parts = [];
  if (p.failing > 0) parts.push({ text: L('{0} failed', p.failing), red: true });
  else if (p.reading === 'mixed') {
    if (p.missing.length === 1 || p.missing.length === 2) parts.push({ text: L('On except {0}', p.missing.join(', ')), red: false });
    else parts.push({ text: L('{0} of {1} on', p.installed, p.total), red: false });
  }
  if (p.dead > 0 && p.reading !== 'off' && p.reading !== 'mostlyOff') parts.push({ text: L('{0} never used', p.dead), red: false });
  return parts;
}

// The presets card's rows, failing presets first, then by title.
export function ruleGroupRows(list, status, search) {
  const core = answeringCore(status);
  const direct = new Set(arr(list.direct).map(d => String(d).toLowerCase()));
  const failing = arr(core && core.failing_rules).filter(f => f && f.kind === 'direct');
  const findings = arr(list.review && list.review.findings);
  const q = String(search || '').trim().toLowerCase();
  const rows = arr(list.groups).map(g => {
    const domains = arr(g.domains).map(String);
    const lower = new Set(domains.map(d => d.toLowerCase()));
    const fails = failing.filter(f => lower.has(String(f.rule || '').toLowerCase()));
    const dead = findings.filter(f => f && f.class === 'dead' && lower.has(String(f.rule || '').toLowerCase()));
    const reading = presetReading(g);
    const title = g.title || g.name;
    const subtitle = Object.prototype.hasOwnProperty.call(presetSubtitles, g.name) ? presetSubtitles[g.name]() : L('{0} domains', g.total);
    const p = {
      name: g.name,
      title,
      subtitle,
      letter: [...String(title || '?')][0].toUpperCase(),
      colour: Object.prototype.hasOwnProperty.call(presetColours, g.name) ? presetColours[g.name] : '#8e8e93',
      reading,
      switchState: reading === 'on' ? 'on' : reading === 'mixed' ? 'mixed' : 'off',
      failing: fails.length,
      failures: fails.reduce((s, f) => s + (Number(f.failures) || 0), 0),
      missing: domains.filter(d => !direct.has(d.toLowerCase())),
      dead: dead.length,
      installed: g.installed,
      total: g.total,
      domains: domains.map(d => {
        const f = findings.find(x => x && String(x.rule || '').toLowerCase() === d.toLowerCase());
        return { domain: d, installed: direct.has(d.toLowerCase()), note: f ? (f.class === 'dead' ? L('never used') : findingText(f)) : '' };
      }),
    };
    p.trailing = presetTrailing(p);
    p.matches = !q || [title, subtitle, ...domains].some(t => String(t).toLowerCase().includes(q));
    return p;
  });
  return rows
    .filter(p => p.matches)
    .sort((a, b) => (b.failing > 0) - (a.failing > 0) || String(a.title).localeCompare(String(b.title)));
}

export function groupAction(group) {
  return presetReading(group) === 'on' ? 'disable_group' : 'enable_group';
}

export function groupChangeTitle(action, title) {
  return action === 'enable_group' ? L('Turned on {0}', title) : L('Turned off {0}', title);
}

export function ruleChangeTitle(kind, pattern) {
  return kind === 'direct' ? L('{0} will always go direct', pattern) : L('{0} will always go through the tunnel', pattern);
}

// What a change banner says: the reconnect question unless the Guardian said in as many words
// that the change is in effect.
export function changeBanner(answer, title, { flip } = {}) {
  if (answer && answer.requires_restart === false)
    return flip ? null : { title, text: L('The change is already in effect. New connections follow the new rules.'), reconnect: false };
  return { title, text: L('qv applies routing rules when it reconnects. Until then, traffic keeps following the old rules.'), reconnect: true };
}

// The local check of the form; null when the text may be sent. A text that reads as an IP
// address or a prefix goes to the Guardian, whose check decides.
export function validateRulePattern(text) {
  const typed = String(text || '').trim();
  const t = typed.toLowerCase();
  if (!t) return L('Enter a domain, for example *.example.com');
  if (/\s/.test(t)) return L('Domains cannot contain spaces');
  if (/['"]/.test(t)) return L('Leave out the quotes — qv adds them itself');
  if (isAddressOrPrefix(t)) return null;
  const d = t.replace(/^\*\./, '');
  if (!d.includes('.') || d.startsWith('.') || d.endsWith('.') || d.includes('..') || /[^a-z0-9.-]/.test(d))
    return L('{0} is not a domain', typed);
  return null;
}

function isIPv4(s) {
  const parts = s.split('.');
  return parts.length === 4 && parts.every(p => /^\d{1,3}$/.test(p) && Number(p) <= 255 && (p.length === 1 || p[0] !== '0'));
}

function isIPv6(s) {
  if (!/^[0-9a-f:.]+$/.test(s) || !s.includes(':')) return false;
  let head = s;
  let v4 = 0;
  const lastColon = s.lastIndexOf(':');
  if (s.slice(lastColon + 1).includes('.')) {
    if (!isIPv4(s.slice(lastColon + 1))) return false;
    head = s.slice(0, lastColon + 1) + '0';
    v4 = 1;
  }
  const halves = head.split('::');
  if (halves.length > 2) return false;
  const groups = h => (h === '' ? [] : h.split(':'));
  const a = groups(halves[0]);
  const b = halves.length === 2 ? groups(halves[1]) : [];
  if (![...a, ...b].every(g => /^[0-9a-f]{1,4}$/.test(g))) return false;
  const n = a.length + b.length + v4;
  return halves.length === 2 ? n <= 7 : n === 8;
}

export function isAddressOrPrefix(t) {
  const slash = t.indexOf('/');
  const addr = slash >= 0 ? t.slice(0, slash) : t;
  const v4 = isIPv4(addr);
  const v6 = !v4 && isIPv6(addr);
  if (!v4 && !v6) return false;
  if (slash < 0) return true;
  const bits = t.slice(slash + 1);
  return /^\d{1,3}$/.test(bits) && Number(bits) <= (v4 ? 32 : 128);
}

export const riskyWarning = () =>
  L('Anyone can create a subdomain there, and a direct rule covers every subdomain — a stranger\'s page could send your real IP outside the tunnel. Use Add Anyway only if you control that host.');

// Send with force only when "Add Anyway" was pressed for the very pattern refused last.
export function addForce(anyway, pattern, lastRefused) {
  return !!anyway && lastRefused != null && pattern === lastRefused;
}

export function addFormHints() {
  return [
    L('example.com and *.example.com are the same: both cover the site and all its subdomains.'),
    L('You can also enter an IP or a range (1.2.3.0/24). It only applies to connections made straight to that IP, and stops working if the site changes IP. Use the domain when you can.'),
    L('Local network addresses always go direct; no rule needed.'),
  ];
}

export function normalisePattern(text) {
  return String(text || '').trim().toLowerCase();
}
