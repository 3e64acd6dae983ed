// Every decision and sentence of the panel, as plain functions of plain data. A reading that is
// missing is drawn as "—", never as 0 and never as healthy.
import { L } from './l10n.js';
import { answeringCore } from './guardian.model.js';
import { serverTrafficState } from './servers.model.js';
import { rulesModeTitle, trafficSplitText, presetReading, userDirectRules } from './rules.model.js';

export const PANEL_RATE_SECONDS = 2;
export const PANEL_APPS_SECONDS = 10;
export const PANEL_WINDOWS = ['rules', 'servers', 'apps', 'checks', 'devices'];
export const SLOW_TOGGLE_SECONDS = 20;
export const CHART_COLUMNS = 120;
export const MISSING = '—';

const displays = ['protected', 'off', 'starting', 'blocked', 'repair_required', 'core_status_unavailable', 'core_unavailable', 'tunnel_down'];
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const arr = v => (Array.isArray(v) ? v : []);

export function hasCapability(status, name) {
  return !!status && Array.isArray(status.capabilities) && status.capabilities.includes(name);
}

export function panelDisplay(status) {
  if (!status) return 'unreadable';
  if (displays.includes(status.display)) return status.display;
  if (status.display === 'dns_not_managed') return 'protected';
  const p = status.protection_state;
  if (p === 'off') return 'off';
  if (p === 'needs_attention') return 'repair_required';
  if (p === 'blocked') return 'blocked';
  const core = status.core;
  if (!core || typeof core.reachable !== 'boolean') return 'core_status_unavailable';
  if (!core.reachable) return 'core_unavailable';
  if (typeof core.tunnel_healthy !== 'boolean') return 'core_status_unavailable';
  return core.tunnel_healthy ? 'protected' : 'tunnel_down';
}

// The maintenance hold that applies now: {reason, minutes} or null.
export function maintenanceHold(status, now) {
  if (!hasCapability(status, 'maintenance_hold')) return null;
  const h = status.maintenance_hold;
  if (!h || typeof h !== 'object') return null;
  const until = Date.parse(h.expires_at);
  if (!Number.isFinite(until) || until <= now) return null;
  const code = typeof h.reason === 'string' ? h.reason : '';
  let reason;
  if (!code) reason = L('maintenance');
  else if (code === 'upgrade') reason = L('updating qv') + ' (' + code + ')';
  else if (code === 'legacy_upgrade') reason = L('updating qv, migrated from an older upgrade record') + ' (' + code + ')';
  else reason = code;
  return { reason, minutes: Math.max(1, Math.floor((until - now) / 60000)) };
}

export function protectionCard(status, state, now) {
  const display = panelDisplay(status);
  const on = display !== 'off' && display !== 'unreadable';
  let subtitle = '';
  if (display === 'off') subtitle = maintenanceHold(status, now) ? L('Paused') : '';
  else if (display === 'starting') subtitle = L('Starting');
  else if (display === 'protected') {
    const core = answeringCore(status);
    if (core) subtitle = core.server || core.transport || '';
  }
  const recovery = (status && status.recovery && status.recovery.state) || '';
  const disabled = display === 'unreadable' || !!state.toggling || recovery === 'accepted' || recovery === 'running';
  return { label: L('Protection'), on, subtitle, disabled };
}

const stageTexts = {
  queued: () => L('Waiting for qv to start'),
  observe: () => L('Checking network path'),
  validate_capture: () => L('Validating protected path'),
  rebind_underlay: () => L('Rebinding network path'),
  transport_health: () => L('Checking protected transport'),
  commit: () => L('Applying protected path'),
  verify: () => L('Verifying protection'),
};
const failureTexts = {
  capture_invalid: () => L('Protected path changed'),
  capture_missing: () => L('Protected path unavailable'),
  network_unavailable: () => L('Network unavailable'),
  recovery_canceled: () => L('Recovery canceled'),
  recovery_unavailable: () => L('Recovery unavailable'),
  recovery_replaced: () => L('Recovery was replaced'),
  transport_unavailable: () => L('Protected transport unavailable'),
  underlay_rebind_failed: () => L('Could not rebind network path'),
  underlay_unavailable: () => L('Network path unavailable'),
  verification_failed: () => L('Protection verification failed'),
};

export function stageText(stage) {
  return own(stageTexts, stage) ? stageTexts[stage]() : L('Reconnecting protected path');
}

function captive(r) {
  return r.reason === 'underlay_changed' && r.last_error_code === 'transport_unavailable';
}

export function recoveryFailureText(r) {
  if (captive(r)) return L("Can't reach the server — cafés and hotels often need sign-in first");
  return own(failureTexts, r.last_error_code) ? failureTexts[r.last_error_code]() : L('Recovery failed');
}

const attentionTitles = {
  repair_required: () => L('Repair Required'),
  blocked: () => L('Blocked'),
  core_status_unavailable: () => L('Core status unavailable'),
  core_unavailable: () => L('Core unavailable'),
  tunnel_down: () => L('Tunnel not responding'),
};

// At most one banner: {tone, title, text, actions: [{id, title}]} or null.
export function panelBanner(status, state, now) {
  if (state.failure) return { tone: 'bad', title: L('Last operation failed'), text: state.failure, actions: [] };
  if (!status) return { tone: 'bad', title: L('Status unreadable'), text: '', actions: [{ id: 'checks', title: L('Check for Problems') }] };
  const r = status.recovery && typeof status.recovery === 'object' ? status.recovery : {};
  const rs = r.state || '';
  if (rs && !['idle', 'ignored', 'succeeded'].includes(rs)) {
    if (rs === 'accepted' || rs === 'running') return { tone: 'info', title: L('Reconnecting'), text: stageText(r.stage), actions: [] };
    if (rs === 'failed' || rs === 'blocked')
      return {
        tone: 'bad',
        title: r.reason === 'underlay_changed' ? L('Blocked') : L('Reconnect Failed'),
        text: recoveryFailureText(r),
        actions: [
          captive(r) ? { id: 'wifi', title: L('Open Wi-Fi Sign-In Page') } : { id: 'reconnect', title: L('Reconnect') },
          { id: 'details', title: L('Details') },
        ],
      };
    return { tone: 'info', title: L('Recovery'), text: L('Unrecognized recovery state ({0})', rs), actions: [] };
  }
  const display = panelDisplay(status);
  if (own(attentionTitles, display))
    return {
      tone: 'bad',
      title: attentionTitles[display](),
      text: '',
      actions: [display === 'tunnel_down' ? { id: 'reconnect', title: L('Reconnect') } : { id: 'checks', title: L('Check for Problems') }],
    };
  const hold = maintenanceHold(status, now);
  if (hold) return { tone: 'info', title: L('Maintenance'), text: L('Paused for {0} — up to {1} min', hold.reason, hold.minutes), actions: [] };
  return null;
}

// The recovery details sheet's lines.
export function recoveryDetails(status, banner) {
  const r = (status && status.recovery) || {};
  const lines = [banner.text];
  if (r.recovery_id) lines.push(L('Recovery: {0}', r.recovery_id));
  if (r.stage) lines.push(L('Stage: {0}', r.stage));
  return lines.filter(Boolean).join('\n');
}

// The ping row: {dot, text, hover, dimmed}.
export function pingRow(status) {
  const display = panelDisplay(status);
  const core = answeringCore(status);
  const dimmed = display === 'off';
  if (display !== 'protected' || !core) return { dot: 'grey', text: MISSING, hover: '', dimmed };
  const ms = Number(core.latency_ms);
  if (!(ms > 0)) return { dot: 'grey', text: MISSING, hover: '', dimmed };
  const whole = Math.round(ms);
  if (ms < 150) return { dot: 'green', text: L('{0} ms', whole), hover: L('Fast'), dimmed };
  if (ms < 400) return { dot: 'yellow', text: L('{0} ms', whole), hover: L('OK'), dimmed };
  return { dot: 'red', text: L('{0} ms', whole), hover: L('Slow'), dimmed };
}

// One speed: {value, unit}; bytes per second in.
export function speedText(bytesPerSecond) {
  const v = bytesPerSecond;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return { value: MISSING, unit: '' };
  if (v < 1e6) return { value: String(Math.floor(v / 1000)), unit: 'kB/s' };
  if (v < 1e7) return { value: (v / 1e6).toFixed(1), unit: 'MB/s' };
  return { value: String(Math.round(v / 1e6)), unit: 'MB/s' };
}

export function speedCard(rate) {
  const r = rate && typeof rate === 'object' ? rate : {};
  return {
    upload: { label: L('Upload'), ...speedText(r.up) },
    download: { label: L('Download'), ...speedText(r.down) },
    chart: Array.isArray(r.history) ? r.history.slice(-CHART_COLUMNS) : null,
  };
}

function currentServerName(servers, status) {
  if (servers) {
    if (servers.current) return servers.current;
    const cur = arr(servers.servers).find(s => s && s.current);
    if (cur && cur.name) return cur.name;
    const cs = servers.current_server;
    if (cs && typeof cs === 'object') {
      if (cs.name) return cs.name;
      if (cs.host) return cs.port > 0 ? cs.host + ':' + cs.port : cs.host;
    }
  }
  const core = answeringCore(status);
  return (core && core.server) || '';
}

export function serverCard(servers, status, state) {
  const name = currentServerName(servers, status);
  if (!name) return null;
  const entry = arr(servers && servers.servers).find(s => s && s.name === name) || null;
  const named = entry || (servers && arr(servers.servers).length ? { name } : null);
  const traffic = servers ? serverTrafficState(servers, status, named) : 'unconfirmed';
  const core = answeringCore(status);
  const display = panelDisplay(status);
  let note = '';
  if (core && display !== 'off') {
    if (traffic === 'idle') {
      const running = String((servers && servers.running) || '').trim();
      note = running ? L('qv is actually using {0} right now.', running) : L('qv is actually using a different server right now.');
    } else if (traffic === 'unconfirmed') note = L('qv could not confirm which server is in use.');
  }
  const list = arr(servers && servers.servers);
  const switchInFlight = state.switchingTo != null;
  const rows = list.map(s => ({
    name: s.name,
    host: s.host || '',
    current: s.name === name || !!s.current,
    switching: switchInFlight && state.switchingTo === s.name,
    inUse: serverTrafficState(servers, status, s) === 'carrying',
    enabled: !(s.name === name || s.current) && !!s.host && !switchInFlight,
  }));
  return {
    heading: traffic === 'carrying' ? L('Currently using') : L('Selected server'),
    name,
    note,
    traffic,
    autoTag: servers && servers.auto_switch === true && hasCapability(status, 'servers_auto_switch') ? L('Switches automatically') : '',
    canSwitch: hasCapability(status, 'servers') && list.length >= 2,
    rows,
  };
}

export function serverRowTags(row) {
  const tags = [];
  if (row.switching) tags.push(L('Switching…'));
  if (row.inUse) tags.push(L('in use right now'));
  return tags;
}

export function routingCard(rules, status) {
  const display = panelDisplay(status);
  const core = answeringCore(status);
  const mode = rules ? rulesModeTitle(rules.global) || MISSING : MISSING;
  const parts = [];
  if (rules) {
    const direct = userDirectRules(rules).length;
    const proxy = arr(rules.proxy).length;
    const presets = arr(rules.groups).filter(g => presetReading(g) === 'on' || presetReading(g) === 'mixed').length;
    if (direct) parts.push(L('Direct {0}', direct));
    if (proxy) parts.push(L('Tunnel {0}', proxy));
    if (presets) parts.push(L('Presets {0}', presets));
  }
  const failing = core && display !== 'off' ? arr(core.failing_rules).length : 0;
  return { title: L('Routing'), mode, summary: parts.join(' · '), failing: failing ? L('{0} failing', failing) : '' };
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// HH:mm on the same day, month/day HH:mm otherwise.
export function sinceText(seconds, now) {
  const t = new Date(seconds * 1000);
  const n = new Date(now);
  const hm = twoDigits(t.getHours()) + ':' + twoDigits(t.getMinutes());
  const same = t.getFullYear() === n.getFullYear() && t.getMonth() === n.getMonth() && t.getDate() === n.getDate();
  return same ? hm : t.getMonth() + 1 + '/' + t.getDate() + ' ' + hm;
}

function connectionsText(count, since, now) {
  const t = since ? sinceText(since, now) : '';
  if (count === 1) return t ? L('1 connection · outside qv since {0}', t) : L('1 connection');
  return t ? L('{0} connections · outside qv since {1}', count, t) : L('{0} connections', count);
}

function unitLetter(bytesPerSecond) {
  const v = Math.max(0, bytesPerSecond);
  if (v < 1e6) return Math.round(v / 1000) + ' k';
  if (v < 1e9) return Math.round(v / 1e6) + ' M';
  return Math.round(v / 1e9) + ' G';
}

// The top applications: {text} for a notice, or {rows}.
export function activeApps(report) {
  if (report === 'unreadable' || report === null) return { text: L('Could not read traffic by app') };
  if (!report.subscribed) return { text: L('Collecting…') };
  const apps = new Map();
  const groups = report.report && typeof report.report === 'object' ? report.report.groups : report.groups;
  for (const g of arr(groups)) {
    if (!g || !['tunnel', 'direct', 'blocked'].includes(g.path)) continue;
    for (const r of arr(g.rows)) {
      if (!r) continue;
      const name = r.app || '';
      if (!apps.has(name)) apps.set(name, { name, up: 0, down: 0, bytes: { tunnel: 0, direct: 0, blocked: 0 } });
      const a = apps.get(name);
      a.up += typeof r.bytes_up_rate === 'number' ? r.bytes_up_rate : (Number(r.bytes_up) || 0) / 60;
      a.down += typeof r.bytes_down_rate === 'number' ? r.bytes_down_rate : (Number(r.bytes_down) || 0) / 60;
      a.bytes[g.path] += (Number(r.bytes_up) || 0) + (Number(r.bytes_down) || 0);
    }
  }
  const list = [...apps.values()];
  if (!list.length) return { text: L('No traffic in the last minute') };
  const order = ['tunnel', 'direct', 'blocked'];
  const rows = list
    .map((a, i) => ({ a, i }))
    .sort((x, y) => y.a.up + y.a.down - (x.a.up + x.a.down) || x.i - y.i)
    .slice(0, 5)
    .map(({ a }) => {
      let path = 'tunnel';
      for (const p of order) if (a.bytes[p] > a.bytes[path]) path = p;
      const used = order.filter(p => a.bytes[p] > 0);
      const words = { tunnel: L('tunnel'), direct: L('direct'), blocked: L('blocked') };
      return {
        name: a.name,
        path,
        hover: used.length > 1 ? used.map(p => L('{0}: {1}', words[p], a.bytes[p])).join(', ') : '',
        up: '↑ ' + unitLetter(a.up),
        down: '↓ ' + unitLetter(a.down),
      };
    });
  return { rows };
}

export function appsCard(status, apps, now) {
  const display = panelDisplay(status);
  if (display === 'off') return { title: L('Apps'), dimmed: true, note: L('Only while qv is protecting'), split: '', notices: [], details: [], apps: null };
  const core = answeringCore(status);
  const wanted = apps !== undefined;
  if (!core) return { title: L('Apps'), dimmed: false, note: L('Live readings are unavailable right now.'), split: '', notices: [], details: [], apps: wanted ? activeApps(apps) : null };
  const notices = [];
  const bypassing = arr(core.bypassing_apps).map(String);
  if (bypassing.length === 1) notices.push(L('{0} still has an older connection outside qv — quit and reopen it to move it in', bypassing[0]));
  else if (bypassing.length > 1) notices.push(L('{0} still have an older connection outside qv — quit and reopen them to move it in', bypassing.join(', ')));
  const settling = Number(core.settling_connections) || 0;
  if (settling === 1) notices.push(L('1 older connection is still finishing outside qv'));
  else if (settling > 1) notices.push(L('{0} older connections are still finishing outside qv', settling));
  const details = arr(core.bypassing_app_details).map(d => ({
    name: (d && d.name) || L('Unknown'),
    text: connectionsText(Number(d && d.connections) || 0, d && d.outside_since, now),
  }));
  return { title: L('Apps'), dimmed: false, note: '', split: trafficSplitText(core) || MISSING, notices, details, apps: wanted ? activeApps(apps) : null };
}

// Whether the top applications are asked for now.
export function wantsActiveApps(status, visible) {
  return !!visible && !!status && panelDisplay(status) !== 'off' && hasCapability(status, 'apps');
}

export function familyRow(status, fleetStatus, fleetMembers) {
  if (!hasCapability(status, 'fleet') || !fleetStatus) return null;
  const title = L('Family & Devices');
  if (fleetStatus.member_of) return { title, text: L("Using {0}'s qv", fleetStatus.member_of), offline: '' };
  if (!fleetStatus.initialized) return { title, text: L('Only this PC'), offline: '' };
  const views = fleetMembers && Array.isArray(fleetMembers.member_views) ? fleetMembers.member_views : null;
  if (!views) return { title, text: MISSING, offline: '' };
  const people = views.filter(v => v && !v.revoked);
  const devices = people.flatMap(v => arr(v.devices));
  const offline = devices.filter(d => d && d.state === 'offline').length;
  const text =
    (people.length === 1 ? L('1 person') : L('{0} people', people.length)) +
    ' · ' +
    (devices.length === 1 ? L('1 device') : L('{0} devices', devices.length));
  return { title, text, offline: offline ? L('{0} offline', offline) : '' };
}

export function launchers(status, shell) {
  const display = panelDisplay(status);
  const has = c => hasCapability(status, c);
  return [
    { key: 'rules', title: L('Rules'), hover: L('Routing Rules…'), enabled: !!status && has('rules') },
    { key: 'servers', title: L('Servers'), hover: L('Servers…'), enabled: !!status && has('servers') },
    { key: 'apps', title: L('Apps'), hover: L('Traffic by App…'), enabled: !!status && has('apps') && (display !== 'off' || has('apps_sockets')) },
    { key: 'checks', title: L('Checks'), hover: L('Check for Problems'), enabled: true },
    { key: 'devices', title: L('Devices'), hover: L('Devices…'), enabled: !!status && has('fleet') },
    { key: 'phone', title: L('Phone'), hover: L('Phone'), enabled: !!(shell && shell.can_scan) },
  ];
}

export function settingsRow(shell) {
  return {
    title: L('Settings'),
    quit: L('Quit qv…'),
    shortcut: 'Ctrl+Q',
    language: L('Language'),
    choices: [
      { value: 'system', title: L('Follow System'), enabled: !!shell },
      { value: 'en', title: 'English', enabled: !!shell },
      { value: 'zh-Hans', title: '简体中文', enabled: !!shell },
    ],
  };
}

// Ctrl+Q (or the command key with Q), without Shift or Alt.
export function isQuitKey(e) {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && String(e.key).toLowerCase() === 'q';
}
