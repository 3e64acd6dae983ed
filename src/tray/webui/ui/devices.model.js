// Every decision and sentence of the Devices window, as plain functions of plain data.
import { L } from './l10n.js';

export const JOIN_EVERY_MS = 15000;
export const JOIN_GIVE_UP_MS = 600000;
export const RECENT_S = 120;
// Where the phone client is installed from; the release site's own page.
export const PHONE_CLIENT_LINK = 'https://qv.invalid/phone';

const has = (caps, name) => Array.isArray(caps) && caps.includes(name);
const list = v => (Array.isArray(v) ? v : []);
const num = v => typeof v === 'number' && Number.isFinite(v);

export function role(caps, fleet) {
  const initialized = !!(fleet && fleet.initialized === true);
  const devices = has(caps, 'fleet_devices');
  if (initialized && devices) return 'admin';
  if (!initialized && fleet && fleet.member_of) return 'member';
  if (!initialized && devices) return 'fresh';
  return 'old';
}

// An age in whole minutes, hours or days, rounded down.
export function ago(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 3600) return L('{0}m ago', Math.floor(s / 60));
  if (s < 86400) return L('{0}h ago', Math.floor(s / 3600));
  return L('{0}d ago', Math.floor(s / 86400));
}

export function isUnixTime(v) {
  return num(v) && v >= 1600000000 && v < 4102444800;
}

export function lastUpdateText(admin, applied, nowS) {
  if (isUnixTime(applied)) {
    const age = nowS - applied;
    return L('Last update from {0}: {1}', admin, age < RECENT_S ? L('just now') : ago(age));
  }
  return L('Last update from {0}: version {1}', admin, applied);
}

export function memberCard(fleet, nowS) {
  const admin = fleet.member_of;
  const out = { title: L('Devices'), text: L("This PC belongs to {0}'s qv. To add a device, ask {0}.", admin), update: lastUpdateText(admin, fleet.applied, nowS), problem: '' };
  if (fleet.last_code) out.problem = problemText(fleet.last_code);
  return out;
}

const problems = {
  fleet_manifest_untrusted: "The admin's last update didn't verify and was ignored.",
  fleet_manifest_unusable: "The admin's last update has a server this qv can't use, so it was ignored. qv may need updating.",
  fleet_manifest_stale: "The last update was skipped on this device; the admin's next change will be tried.",
  fleet_apply_failed: "qv couldn't apply the admin's latest update. It will retry.",
  fleet_core_unreachable: "qv couldn't reach its core to apply the admin's last update; it retries on its own.",
  settings_restart_deferred: 'A setting from the admin is waiting for qv to restart safely; it retries on its own.',
  settings_restart_failed: "A setting from the admin couldn't be applied because qv couldn't restart.",
  fleet_not_a_member: 'This device is no longer a member.',
  arm_failed: "Switching to the admin's new server didn't start; this device stayed on the server it was using.",
  rolled_back: "The admin's new server didn't come up on this device, so it went back to the server it was using.",
  rollback_failed: "The admin's new server didn't come up on this device, and going back failed too; it may be offline until qv reconnects.",
  commit_failed: "This device switched to the admin's new server but couldn't confirm it, so qv may switch it back on its own.",
  servers_hot_switch_failed: "Switching to the admin's new server didn't work, and qv couldn't tell which server this device is on now.",
};

export function problemText(code) {
  return Object.prototype.hasOwnProperty.call(problems, code) ? L(problems[code]) : L('Problem code: {0}', code);
}

// Names of platforms are names: only those the table carries go through it.
const platforms = { darwin: () => 'macOS', linux: () => L('Linux'), windows: () => L('Windows'), ios: () => 'iPhone' };

export function platformName(p) {
  return Object.prototype.hasOwnProperty.call(platforms, p) ? platforms[p]() : String(p || '');
}

const stateWords = { up_to_date: 'Up to date', behind: 'Behind', offline: 'Offline' };
const severity = { offline: 0, behind: 1, unknown: 2, up_to_date: 3 };
const stateOf = d => (Object.prototype.hasOwnProperty.call(stateWords, d.state) ? d.state : 'unknown');

export function stateWord(state) {
  return state === 'unknown' ? L('Status unknown') : L(stateWords[state]);
}

function isActive(d) {
  return !d.removed && (d.state === 'up_to_date' || d.state === 'behind');
}

export function lastSeenText(lastSeen, nowS) {
  if (!num(lastSeen) || lastSeen <= 0) return L('Never seen');
  const age = nowS - lastSeen;
  if (age < RECENT_S) return L('Last seen just now');
  return L('Last seen {0}', ago(age));
}

export function deviceRow(d, nowS, editable) {
  const state = stateOf(d);
  const name = d.name ? d.name : String(d.device || '');
  const platform = platformName(d.platform);
  const parts = [stateWord(state)];
  if (d.server) parts.push(isActive(d) && d.healthy !== false ? L('Using {0}', d.server) : L('Last used {0}', d.server));
  parts.push(lastSeenText(d.last_seen, nowS));
  let line = parts.join(' · ');
  if (d.outdated) line += ' · ' + L('qv version old');
  let problem = '';
  if (d.last_code) problem = problemText(d.last_code);
  else if (isActive(d) && d.healthy === false) problem = L('Connection problem');
  let dot = { up_to_date: 'green', behind: 'orange', offline: 'red', unknown: 'grey' }[state];
  if (problem === L('Connection problem')) dot = 'orange';
  return {
    kind: 'device',
    id: String(d.device || ''),
    name,
    platform: platform === name ? '' : platform,
    line,
    problem,
    dot,
    removed: !!d.removed,
    actions: editable && !d.removed ? ['rename', 'remove'] : [],
  };
}

export function thisMachineRow() {
  return { kind: 'this', id: '', name: L('This PC'), platform: L('Windows'), line: L('In use'), problem: '', dot: 'green', removed: false, actions: [] };
}

export function waitingRow(p, nowS) {
  const age = nowS - (num(p.issued_at) ? p.issued_at : nowS);
  return {
    kind: 'waiting',
    id: String(p.device || ''),
    name: p.name ? p.name : L('New device'),
    platform: '',
    line: age < RECENT_S ? L('Waiting to join') : L('Waiting to join · code made {0}', ago(age)),
    problem: '',
    dot: 'dashed',
    removed: false,
    actions: ['cancel'],
  };
}

function summary(view, collectedAt) {
  const devices = list(view.devices);
  let s;
  if (devices.length === 0) s = num(collectedAt) && collectedAt > 0 ? L('No devices have reported yet') : L('Not checked yet');
  else {
    const worst = devices.map(stateOf).sort((a, b) => severity[a] - severity[b])[0];
    s = devices.length === 1 ? L('1 device · {0}', stateWord(worst)) : L('{0} devices · {1}', devices.length, stateWord(worst));
  }
  return view.revoked ? L('Removed') + ' · ' + s : s;
}

// The people, "Me" first; this machine heads "Me" unless this qv is too old to say.
export function groups(r, members, nowS) {
  const views = list(members && members.member_views);
  const admin = r === 'admin';
  const meKnown = views.some(v => v.self === true);
  const out = [];
  const ordered = meKnown ? [views.find(v => v.self === true), ...views.filter(v => v.self !== true)] : [{ name: '', self: true, devices: [], placeholder: true }, ...views];
  for (const v of ordered) {
    const isMe = v.self === true;
    const revoked = v.revoked === true;
    const editable = admin && !revoked;
    const rows = [];
    if (isMe && r !== 'old') rows.push(thisMachineRow());
    for (const d of list(v.devices)) rows.push(deviceRow(d, nowS, editable));
    if (editable) for (const p of list(v.pending)) rows.push(waitingRow(p, nowS));
    const menu = [];
    if (admin && !revoked && list(v.shared_on_servers).length > 0 && !v.shared_in_use) menu.push({ key: 'retire', title: L('Retire the Shared Key…') });
    if (admin && !isMe && !revoked && meKnown) menu.push({ key: 'removePerson', title: L('Remove {0} and All Their Devices…', v.name) });
    const hints = [];
    if (v.shared_in_use) hints.push(L('These devices share one key. To remove one on its own, have it scan a new code first.'));
    const stillOn = list(v.still_on);
    let retry = false;
    if (stillOn.length) {
      hints.push(L('Removal not finished: the key is still on {0}.', stillOn.join(', ')));
      retry = admin && ((!revoked && list(v.unfinished_devices).length > 0) || revoked);
    }
    out.push({
      person: v.name || '',
      title: isMe ? L('Me') : v.name,
      isMe,
      revoked,
      placeholder: !!v.placeholder,
      summary: summary(v, members && members.collected_at),
      menu,
      hints,
      retry,
      unfinished: list(v.unfinished_devices).map(String),
      rows,
    });
  }
  return out;
}

export function canAddDevice(r) {
  return r === 'admin' || r === 'fresh';
}

export function serverHints(r, members, fleet) {
  const out = [];
  const names = key => list(members && members[key]);
  if (names('core_too_old_servers').length) out.push({ text: L("Some servers run an old qv and can't show status: {0}", names('core_too_old_servers').join(', ')) });
  if (names('stale_servers').length) out.push({ text: L("This PC's qv needs restarting or updating before it can reach these servers: {0}", names('stale_servers').join(', ')) });
  if (names('unreachable_servers').length) out.push({ text: L("These servers couldn't be reached this time: {0}", names('unreachable_servers').join(', ')) });
  if (r === 'admin') {
    const stuck = list(fleet && fleet.servers).filter(s => s.pending && s.pending_code !== 'fleet_push_core_busy').map(s => s.name);
    if (stuck.length)
      out.push({ text: L("These servers aren't getting the latest servers and rules: {0}. Repair Servers puts everyone back on them over ssh.", stuck.join(', ')), repair: true });
  }
  return out;
}

export function whoIsMe(r, members) {
  const views = list(members && members.member_views);
  if (r !== 'admin' || views.some(v => v.self === true)) return null;
  const people = views.filter(v => v.revoked !== true).map(v => v.name);
  if (!people.length) return null;
  return { hint: L('Which of these is you? Your devices are listed under ') + '"' + L('Me') + '".', people, button: L("That's Me") };
}

export function reportsCard(reports) {
  const n = list(reports && reports.reports).length;
  if (!n) return null;
  return { title: L('Reports Sent to You'), count: n === 1 ? L('1 report') : L('{0} reports', n), button: L('Open Reports…') };
}

export function removeConfirm(isMe, person, deviceName) {
  return {
    title: L('Remove {0}?', deviceName),
    text: isMe ? L('It stops connecting right away. Your other devices keep working.') : L("It stops connecting right away. {0}'s other devices keep working.", person),
    button: L('Remove'),
  };
}

export function removePersonConfirm(person) {
  return { title: L('Remove {0}?', person), text: L("All of {0}'s devices stop connecting right away. You can add them again later with new codes.", person), button: L('Remove') };
}

// Server names before the first colon of each "✗ " line of the output.
function failedServers(res) {
  const names = [];
  for (const line of `${res.stdout || ''}\n${res.stderr || ''}`.split('\n')) {
    if (!line.startsWith('✗ ')) continue;
    const rest = line.slice(2);
    const colon = rest.indexOf(':');
    const name = (colon >= 0 ? rest.slice(0, colon) : rest).trim();
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

export function removalOutcome(res, person) {
  const r = res || {};
  const done = r.code === 0;
  if (done)
    return { done, title: L('Removed'), text: person ? L('Removed. None of their devices can connect any more.') : L("Removed. It can't connect any more; this person's other devices keep working.") };
  const servers = failedServers(r);
  let text;
  if (servers.length)
    text = person
      ? L('Removed, but their keys may still be on {0}. Remove them again once that server is reachable.', servers.join(', '))
      : L('Removed, but its key may still be on {0}. Remove it again once that server is reachable.', servers.join(', '));
  else text = String(r.stderr || '').trim() || (person ? L('Could not remove them.') : L('Could not remove that device.'));
  return { done, title: L('Not finished'), text };
}

// A failed native call counts as exit code 1 with its failure as the error output.
export function failedCall(text) {
  return { stdout: '', stderr: text, code: 1 };
}

export function repairFailureText(res) {
  const lines = String((res && res.stderr) || '').split('\n').map(s => s.trim()).filter(Boolean);
  return lines.length ? lines[lines.length - 1] : L('Try again in a minute.');
}

export function addFailureText(text) {
  const t = String(text || '');
  if (!t) return L('qv could not make a code for the new device.');
  if (t.toLowerCase().includes('update qv first')) return L("This version of qv can't add devices yet. Update qv first.");
  return t;
}

export function addParams(deviceName, logins, person) {
  const p = {};
  const n = String(deviceName || '').trim();
  if (n) p.name = n;
  p.ssh = { ...logins };
  if (person) p.for = person;
  return p;
}

// What an answer of native.deviceAdd means for the sheet.
export function addAnswer(a) {
  if (a && a.code === 'fleet_server_needs_ssh')
    return { needsSSH: list(a.servers).map(String), note: L('qv needs to log in to these servers once to set up devices. Your PC must be able to log in with a key.') };
  if (!a || !a.code || !a.device) return { note: addFailureText(a && a.error) };
  return { code: String(a.code), device: String(a.device), member: String(a.member || '') };
}

// The command to paste: the code loses every character a shell would read specially.
export function joinCommand(code) {
  return 'qv fleet join "' + String(code).replace(/["'`$\\]/g, '') + '" --yes';
}

export function joined(members, deviceId) {
  return list(members && members.member_views).some(v => list(v.devices).some(d => String(d.device) === deviceId));
}

export function codeScreenTexts(person) {
  return {
    title: L('Add a device to {0}', person),
    step1: L('Install qv on the new device. For iPhone, get the qv app first.'),
    phoneButton: L('Show the iPhone App Link…'),
    phoneTitle: L('Scan with the iPhone Camera to get the qv app.'),
    step2: L('On a computer, press Copy below, then paste it into Terminal and press Return. On iPhone, show the code and scan it with the Camera.'),
    step3: L('It shows up here once it has joined.'),
    cover: L('Click to show the code'),
    hint: L("This code adds one device only. Don't show it while sharing your screen."),
    copy: L('Copy'),
    done: L('Done'),
    waiting: L('Waiting for the device to join…'),
  };
}

export function copyConfirm(person) {
  return { title: L('Copy the code?'), text: L('Anyone with this code can add a device as {0}. Paste it only on that device.', person), button: L('Copy') };
}
