// Every decision and sentence of the Diagnostics window, as plain functions of plain data.
import { L } from './l10n.js';

export const MIN_BUSY_MS = 600;

const has = (caps, name) => Array.isArray(caps) && caps.includes(name);

export function parseQuery(search) {
  const q = new URLSearchParams(search || '');
  return { tab: q.get('page') === 'logs' ? 'logs' : 'checks', highlight: q.get('highlight') || '', run: q.get('run') === '1' };
}

// A check probes the server outside the tunnel, so it runs only when the user just asked.
export function openAction(query, caps) {
  if (query.tab === 'checks' && query.run && has(caps, 'doctor')) return 'run';
  if (query.tab === 'logs' && has(caps, 'logs')) return 'logs';
  return 'none';
}

export function tabTitles() {
  return [['checks', L('Checks')], ['logs', L('Logs')]];
}

const rank = { fail: 0, warn: 1, ok: 3 };

export function orderChecks(checks) {
  const list = Array.isArray(checks) ? checks : [];
  return list
    .map((c, i) => ({ c, i, r: c && Object.prototype.hasOwnProperty.call(rank, c.status) ? rank[c.status] : 2 }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map(x => x.c);
}

export function summaryText(checks) {
  const list = Array.isArray(checks) ? checks : [];
  const n = s => list.filter(c => c && c.status === s).length;
  const warn = n('warn');
  return warn === 1
    ? L('{0} failed · {1} warning · {2} not checked', n('fail'), warn, n('not_checked'))
    : L('{0} failed · {1} warnings · {2} not checked', n('fail'), warn, n('not_checked'));
}

const two = n => String(n).padStart(2, '0');

export function checkedAtText(version, when) {
  const at = L('Checked at {0}', `${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`);
  return version ? 'qv ' + version + ' · ' + at : at;
}

const badges = {
  fail: ['✕', 'Failed'],
  warn: ['!', 'Warning'],
  ok: ['✓', 'OK'],
  not_checked: ['–', 'Not checked'],
  info: ['i', 'Info'],
};

export function badge(status) {
  const b = badges[status];
  return b ? { symbol: b[0], label: L(b[1]) } : { symbol: '?', label: String(status === undefined || status === null ? '' : status) };
}

const titles = {
  guardian_dns: 'System DNS',
  guardian_installed: 'Background service installed',
  service_installed: 'Protection service installed',
  service_enabled: 'Protection service starts at login',
  service_active: 'Protection service running',
  config: 'Config',
  config_readable: 'Config readable',
  config_parse: 'Config parse',
  config_permissions: 'Config permissions',
  server_link: 'Server link',
  transports: 'Transports',
  status_socket: 'qv running',
  udp_policy: 'UDP handling',
  udp_transport: 'UDP tunnel',
  udp_traffic: 'UDP traffic',
  network_recovery: 'Network recovery',
  traffic_failing_rules: 'Rules that keep failing',
  traffic_outcomes: 'Traffic outcomes',
  direct_egress: 'Direct route',
  background_workers: 'Background tasks',
  tunnel_speed: 'Tunnel speed',
  tunnel: 'Tunnel',
  bypass_routes: 'Bypass routes',
  fleet: 'Family and friends',
  probe: 'Probe',
  desired_off: 'Protection turned off on purpose',
  failing_rules: 'Failing rules',
  terminal_proxy: 'Terminal proxy',
  tunnel_claims: 'Other VPNs',
  permission_fallback: 'Checked without admin rights',
  pf_reset_residue: 'Leftover firewall rules',
  local_proxy: 'Other proxy apps',
  packet_tunnel: 'Another VPN connected',
  tailscale: 'Tailscale',
  zerotier: 'ZeroTier',
  rule_rules_never_in_effect: 'Rules that never take effect',
  rule_redundant_rules: 'Redundant rules',
  rule_dead_rules: 'Rules never used',
  rule_risky_direct_rule: 'Risky direct rule',
  rule_builtin_list_source: 'Built-in list source',
  rule_builtin_list_check: 'Built-in list comparison',
  rule_covered_by_builtin_list: 'Covered by the built-in list',
  rule_builtin_list_exception: 'Exceptions to the built-in list',
  'rule_builtin_list_(kind_unknown)': 'Overlap with the built-in list',
};

const acronyms = { dns: 'DNS', ipv6: 'IPv6', ipv4: 'IPv4', ip: 'IP', udp: 'UDP', tcp: 'TCP', api: 'API', tun: 'TUN', cli: 'CLI', vpn: 'VPN' };

export function checkTitle(name) {
  const n = String(name === undefined || name === null ? '' : name);
  if (Object.prototype.hasOwnProperty.call(titles, n)) return L(titles[n]);
  const parts = n.split('_').filter(p => p !== '');
  if (parts.length === 0) return n;
  return parts
    .map((p, i) => {
      const a = acronyms[p.toLowerCase()];
      if (a) return a;
      return i === 0 ? p.charAt(0).toUpperCase() + p.slice(1) : p;
    })
    .join(' ');
}

// A phrase is translated with its arguments filled in; a nested phrase is translated first.
export function phraseText(phrase, fallback) {
  if (!phrase || typeof phrase !== 'object' || typeof phrase.key !== 'string' || phrase.key === '')
    return fallback === undefined || fallback === null ? '' : String(fallback);
  const args = (Array.isArray(phrase.args) ? phrase.args : []).map(a =>
    a && typeof a === 'object' && !Array.isArray(a) ? phraseText(a, '') : a === null || a === undefined ? '' : String(a),
  );
  return L(phrase.key, ...args);
}

// The window has no terminal, so a closing "(qv …)" command is left out.
export function trimHint(hint) {
  const s = String(hint || '');
  if (!s.endsWith(')')) return s;
  const open = s.lastIndexOf('(');
  if (open <= 0) return s;
  const inner = s.slice(open + 1, -1);
  if (!inner.startsWith('qv ') && !inner.startsWith('sudo qv ')) return s;
  const head = s.slice(0, open).replace(/ $/, '');
  return head === '' ? s : head;
}

export function checkRow(c) {
  const detail = phraseText(c.detail_phrase, c.detail);
  const hint = trimHint(phraseText(c.hint_phrase, c.hint));
  return { badge: badge(c.status), title: checkTitle(c.name), detail, hint: hint ? '→ ' + hint : '' };
}

export function checksButton(hasResult) {
  return hasResult
    ? { title: L('Run Again'), tooltip: L('Asks qv to check again. This probes your server once, outside the tunnel.') }
    : { title: L('Check Now'), tooltip: L('Asks qv to check now. This probes your server once, outside the tunnel.') };
}

export function notProvided(tab) {
  return tab === 'logs' ? L('This version of qv Guardian does not provide logs.') : L('This version of qv Guardian does not provide checks.');
}

export function busyLeft(startedAt, now) {
  return Math.max(0, MIN_BUSY_MS - (now - startedAt));
}

// The Guardian names its tails in lower case ("core", "guardian"); either spelling is taken.
export function logTitle(name) {
  const n = String(name || '');
  if (n.toLowerCase() === 'core') return 'qv';
  if (n.toLowerCase() === 'guardian') return L('Background service');
  return n;
}

export function logBody(tail, highlight) {
  if (tail.unavailable) return { text: L('Not available: {0}', tail.unavailable) };
  const lines = Array.isArray(tail.lines) ? tail.lines : [];
  if (lines.length === 0) return { text: L('This log is empty.') };
  return { lines: lines.map(l => ({ text: String(l), marked: !!highlight && String(l).includes(highlight) })) };
}

export function runFailureText(reason) {
  return L('qv could not run its checks: {0}', reason);
}

export function logsFailureText(reason) {
  return L('qv could not read its logs: {0}', reason);
}
