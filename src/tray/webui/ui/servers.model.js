// Every decision and sentence of the servers page, as plain functions of plain data. Only a
// Core that answered may say which server is in use; red is kept for a server that was tested
// and found unreachable; a server's link is a credential and never reaches this page.
import { L } from './l10n.js';
import { answeringCore } from './guardian.model.js';

const probeReasons = {
  timeout: () => L('no answer (timed out)'),
  canceled: () => L('canceled'),
  dns: () => L('could not resolve that host name'),
  refused: () => L('connection refused (nothing is listening)'),
  network_unreachable: () => L('network unreachable'),
  no_route: () => L('no route to that host'),
  no_host: () => L('no host to test'),
  bad_port: () => L('the port in that link is not valid'),
  core_unreachable: () => L('could not measure (qv is off)'),
  link_unparsed: () => L('could not read a host from that link'),
  unknown: () => L('could not connect'),
};
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

function probeReason(code) {
  return typeof code === 'string' && own(probeReasons, code) ? probeReasons[code]() : '';
}

// The reachability reading of an entry's probe: {text, tone} with tone "grey", "red" or "".
export function probePresentation(entry) {
  const p = entry && entry.probe;
  if (!p || typeof p !== 'object') return null;
  if (p.measured === false) return { text: L('not measured — {0}', probeReason(p.error_code) || L('could not measure')), tone: 'grey' };
  if (p.reachable === true) return { text: L('{0} ms', Math.trunc(Number(p.rtt_ms) || 0)), tone: '' };
  return { text: probeReason(p.error_code) || L('unreachable'), tone: 'red' };
}

export function probeLine(entry) {
  const p = probePresentation(entry);
  return p ? p.text : '';
}

export function endpointText(host, port) {
  if (!host) return L('Link could not be parsed');
  if (!(Number(port) > 0)) return host;
  const h = host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host;
  return h + ':' + port;
}

export function serverLabel(entry) {
  const addr = endpointText(entry.host, entry.port);
  const name = entry.name || '';
  return !name || name === entry.host || name === addr ? addr : name;
}

// "carrying", "idle" or "unconfirmed"; entry null names the configuration's single server.
export function serverTrafficState(list, status, entry) {
  if (!answeringCore(status)) return 'unconfirmed';
  const name = entry && entry.name;
  if (!name) {
    const r = list && list.current_server_running;
    return r === true ? 'carrying' : r === false ? 'idle' : 'unconfirmed';
  }
  const running = String((list && list.running) || '').trim();
  if (!running) return 'unconfirmed';
  return running.toLowerCase() === String(name).toLowerCase() ? 'carrying' : 'idle';
}

// The current server's live reading from an answering Core: {line, tone, detail} or null.
export function liveReading(status, entry) {
  const core = answeringCore(status);
  if (!core) return null;
  const latency = Math.trunc(Number(core.latency_ms) || 0);
  let line = '';
  let tone = '';
  if (core.tunnel_healthy === false) {
    line = L("can't connect right now");
    tone = 'red';
  } else if (latency > 0) line = L('{0} ms', latency);
  else if (core.tunnel_healthy === true) line = L('connected');
  const detail = [];
  let transport = typeof core.transport === 'string' ? core.transport : '';
  const at = transport.lastIndexOf('@');
  if (at >= 0 && entry && entry.host && transport.slice(at + 1).split(':')[0].replace(/^\[|\]$/g, '') === entry.host)
    transport = transport.slice(0, at);
  if (transport) detail.push(transport);
  if (core.tunnel_healthy === false && latency > 0) detail.push(L('last answered in {0} ms', latency));
  return line ? { line, tone, detail: detail.join(' · ') } : null;
}

// The name for the questions and outcomes: the name, then the host in parentheses.
export function serverTitle(name, host) {
  return host ? name + ' (' + host + ')' : name;
}

function currentEntry(list) {
  const servers = (list && Array.isArray(list.servers) && list.servers) || [];
  return servers.find(s => s.current) || null;
}

// The rows of the list in groups: [{title, rows}], and the empty-list sentence when there are none.
export function serverListSections(list, status, state = {}) {
  const core = answeringCore(status);
  const servers = (list && Array.isArray(list.servers) && list.servers) || [];
  const rows = [];
  const entries = servers.length ? servers : list && list.current_server ? [null] : [];
  for (const entry of entries) {
    const e = entry || { name: '', host: list.current_server.host, port: list.current_server.port, current: true };
    const traffic = serverTrafficState(list, status, entry);
    const live = traffic !== 'idle' ? liveReading(status, e) : null;
    const probe = probePresentation(e);
    const row = {
      name: e.name || '',
      host: e.host || '',
      label: serverLabel(e),
      address: endpointText(e.host, e.port),
      current: !!e.current,
      traffic,
      fleet: e.fleet || '',
      editable: !!entry,
      notes: [],
      badge: '',
      button: '',
      buttonEnabled: false,
      selectable: false,
      dot: traffic === 'carrying' ? 'green' : '',
      dotTitle: '',
    };
    if (e.current) {
      row.badge = traffic === 'idle' ? L('Selected') : L('In use');
      row.reading = live ? { text: live.line, tone: live.tone, detail: live.detail } : probe;
      if (core) {
        if (traffic === 'idle') {
          const running = String(list.running || '').trim();
          row.notes.push({
            text: entry && running ? L('qv is actually using {0} right now.', running) : L('qv is actually using a different server right now.'),
            tone: 'orange',
          });
        } else if (traffic === 'unconfirmed') row.notes.push({ text: L('qv could not confirm which server is in use.'), tone: 'orange' });
      } else row.notes.push({ text: L('Live readings are unavailable right now.'), tone: 'grey' });
      row.dotTitle = traffic === 'carrying' ? L('Your traffic goes through this server') : L('qv could not confirm this is the server in use');
    } else {
      if (traffic === 'carrying') {
        row.reading = live ? { text: live.line, tone: live.tone, detail: live.detail } : probe;
        row.notes.push({ text: L('in use right now, though another server is selected'), tone: 'orange' });
      } else {
        row.reading = probe;
        if (!probe && state.testing) row.reading = { text: L('Testing…'), tone: 'grey' };
      }
      row.selectable = !!e.host;
      const switching = state.switchingTo != null;
      row.button = switching && state.switchingTo === e.name ? L('Switching…') : traffic === 'carrying' ? L('Set as Selected') : L('Use');
      row.buttonEnabled = row.selectable && !switching;
    }
    if (e.fleet === 'shared') row.notes.push({ text: L('Shared with family and friends'), tone: 'grey' });
    rows.push(row);
  }
  const main = rows.filter(r => r.fleet !== 'from_admin');
  const admin = rows.filter(r => r.fleet === 'from_admin');
  const sections = [{ title: '', rows: main }];
  if (admin.length) sections.push({ title: list.fleet_admin ? L('From {0}', list.fleet_admin) : L('From your admin'), rows: admin });
  return { sections, empty: rows.length ? '' : L('No servers yet. Add one to switch between exits.') };
}

export function hasCapability(status, name) {
  return !!status && Array.isArray(status.capabilities) && status.capabilities.includes(name);
}

// The "⋯" menu's items for a row: [{id, title, enabled}]; empty means no button.
export function editMenuItems(status, row) {
  if (!row.editable || !hasCapability(status, 'servers_edit') || row.fleet === 'from_admin') return [];
  const items = [];
  if (hasCapability(status, 'servers_rename')) items.push({ id: 'rename', title: L('Rename…'), enabled: true });
  items.push({ id: 'replace', title: L('Replace Link…'), enabled: true });
  items.push({ id: 'remove', title: L('Remove…'), enabled: !row.current });
  return items;
}

// The page refuses edits when the running Guardian does not offer them.
export function editRefusalText() {
  return L('The qv background service that is running does not handle changes to the server list. It may have been replaced on disk without being restarted. Reopen this window after turning protection off and on again.');
}

export function switchQuestion(traffic, name, host) {
  const who = serverTitle(name, host);
  if (traffic === 'carrying')
    return {
      title: L('Set as selected server?'),
      text: L("Your traffic already leaves from {0}, but your settings select another server. This makes {0} the selected server so the two match. Your exit IP stays the same, though connections may drop for a moment while qv reconnects.", who),
      button: L('Set as Selected'),
    };
  return {
    title: L('Switch server?'),
    text: L('Switch your exit to {0}?', who) + '\n\n' + L('Your public IP changes immediately. Sites you are signed in to may ask you to verify again, and downloads in flight will break.'),
    button: L('Switch'),
  };
}

export const recoverCommand = 'qv down && qv up';

// The outcome of a switch answer: {title, text, settled}.
export function switchOutcome(answer, traffic, name, host) {
  const who = serverTitle(name, host);
  const a = answer || {};
  const applied = a.applied === true;
  if (traffic === 'carrying' && (applied || a.outcome === 'arm_failed' || a.outcome === 'rolled_back'))
    return { title: L('Selected server updated'), text: L('{0} is now your selected server; your traffic still leaves from it.', who), settled: true };
  if (applied) return { title: L('Switched'), text: L('Your traffic now leaves from {0}.', who), settled: false };
  const title = L('Saved, but not applied yet');
  let text;
  switch (a.outcome) {
    case 'arm_failed':
      text = L('Saved {0} as your server, but qv could not start the switch. Your traffic still leaves from the previous server. Turn qv off and on again to use it.', who);
      break;
    case 'rolled_back':
      text = L('Saved {0} as your server, but its tunnel did not come up, so qv switched back. Your traffic still leaves from the previous server.', who);
      break;
    case 'rollback_failed':
      text = L('Saved {0} as your server. Its tunnel did not come up and qv could not switch back, so your connection may be down right now. Run `{1}` in Terminal to recover.', who, recoverCommand);
      break;
    case 'commit_failed':
      text = L('Your traffic already leaves from {0}, but qv could not confirm the switch, so a safety timer may put it back on the previous server. Run `{1}` in Terminal now to make it stick.', who, recoverCommand);
      break;
    default:
      text = L("Saved {0} as your server, but qv could not tell whether the running tunnel switched. Check `qv status`; if it is still on the previous server, turn qv off and on again.", who);
  }
  return { title, text, settled: false };
}

// The outcome after an add: the add answer, the switch answer (null when the switch failed).
export function addOutcome(added, name, switchAnswer, switchFailed) {
  const moved = !!(added && added.moved);
  const who = name;
  const title = switchAnswer && switchAnswer.applied === true ? L('Switched') : moved ? L('Updated') : L('Added');
  if (moved && added.move_recovery && (switchFailed || (switchAnswer && (switchAnswer.outcome === 'arm_failed' || switchAnswer.outcome === 'rolled_back'))))
    return { title, text: L('Saved the new address for {0}. qv will retry it if the tunnel stays down.', who) };
  if (switchFailed)
    return {
      title,
      text: moved
        ? L('Updated the address of {0}, but could not switch to it. Open Servers… and press Use to try again.', who)
        : L('Added {0} to your servers, but could not switch to it. Open Servers… and press Use to try again.', who),
    };
  const first = moved ? L("{0} is the same server at a new address; qv updated it instead of adding another.", who) : L('Added {0}.', who);
  const host = switchAnswer && switchAnswer.host;
  return { title, text: first + ' ' + switchOutcome(switchAnswer, 'idle', (switchAnswer && switchAnswer.name) || name, host).text };
}

const acceptedSchemes = ['qv://', 'qvlink://', 'brook://'];
const accepted = s => acceptedSchemes.some(p => s.startsWith(p));

// The local check of the link form: {field, text} or null.
export function validateServerLinkDraft(link, udp, clearUdp) {
  const l = String(link || '').trim();
  const u = String(udp || '').trim();
  if (!l || !accepted(l)) return { field: 'link', text: L('Paste a qv link to continue.') };
  if (u && !accepted(u)) return { field: 'udp', text: L('Paste a qv link, or leave the second box empty.') };
  if (clearUdp && u) return { field: 'udp', text: L('Either paste a new UDP link or tick the box to remove it — not both.') };
  return null;
}

export function validateServerNameDraft(name) {
  const n = String(name || '').trim();
  if (!n) return L('Enter a name.');
  if ([...n].length > 32) return L('Use at most 32 characters.');
  if (!/^[\p{L}\p{N}._-]+$/u.test(n)) return L('Use only letters, digits, dots, underscores or hyphens.');
  return null;
}

const editSentences = {
  servers_remove_current: () => L('That is the server your traffic uses right now. Switch to another one first, then remove this one.'),
  servers_unknown_name: () => L('That server is not in your list any more — it may already be gone.'),
  servers_remove_failed: () => L('qv could not remove that server from the config file.'),
  servers_replace_failed: () => L('qv could not save that link. Check that you pasted a complete qv link.'),
  servers_read_failed: () => L('qv could not read the config file, so nothing was changed.'),
  servers_fleet_managed: () => L('Your admin manages this server. Changes come from them.'),
  servers_name_exists: () => L('Another server already has that name. Pick another one.'),
  servers_bad_name: () => L('Use only letters, digits, dots, underscores or hyphens.'),
  servers_rename_failed: () => L('qv could not save the new name in the config file.'),
};

// The sentence for an edit's failure code, or "" when the code has none.
export function serverEditFailureMessage(code) {
  return typeof code === 'string' && own(editSentences, code) ? editSentences[code]() : '';
}

export function addFailureMessage(code) {
  if (code === 'servers_name_exists') return L('A server with that name is already in your list. Pick another name, or use it from Servers….');
  if (code === 'servers_add_failed') return L("qv could not add that server. Check the link, and use only letters, digits, dots, underscores or hyphens in the name.");
  return '';
}

export function fleetChangeNotice(entry, list) {
  const n = Number(list && list.fleet_members) || 0;
  if (!entry || entry.fleet !== 'shared' || n <= 0) return '';
  return n === 1
    ? L('Family and friends use this server too. The change is sent to 1 person.')
    : L('Family and friends use this server too. The change is sent to {0} people.', n);
}

export function removeQuestion(traffic, name, host, notice) {
  const parts = [L('Remove {0} from your list?', serverTitle(name, host))];
  if (traffic === 'carrying')
    parts.push(L('Your traffic is going through this server right now, even though your config points at another one. Removing it does not move your traffic: the running tunnel keeps using it until qv reconnects, and the link is gone by then.'));
  else if (traffic === 'unconfirmed')
    parts.push(L('qv could not confirm which server is carrying your traffic right now, so this may be the one in use. Removing it does not move your traffic: a running tunnel keeps using it until qv reconnects, and the link is gone by then.'));
  parts.push(L('Its link goes with it. qv never hands the link to this menu, so this cannot be undone from here — you would have to paste the link again.'));
  if (notice) parts.push(notice);
  return { title: L('Remove server?'), text: parts.join('\n\n'), button: L('Remove') };
}

// The replace outcome: the answer's list still marking this server current asks to reconnect.
export function replaceOutcome(list, name) {
  const servers = (list && Array.isArray(list.servers) && list.servers) || [];
  const still = servers.some(s => s.current && s.name === name);
  if (still)
    return {
      title: L('Link replaced'),
      text: L('Saved the new link for {0}. The tunnel that is running still uses the old address — qv picks up the new one when it reconnects.', name),
      reconnect: true,
    };
  return { title: L('Link replaced'), text: L('Saved the new link for {0}. Your exit does not change: press Use on it when you want to switch over.', name), reconnect: false };
}

// The automatic switching card, or null when it is not shown.
export function autoSwitchRow(list, status) {
  if (!hasCapability(status, 'servers_auto_switch') || !list || typeof list.auto_switch !== 'boolean') return null;
  const count = Array.isArray(list.servers) ? list.servers.length : 0;
  if (list.auto_switch)
    return { title: L('Switch servers automatically'), on: true, enabled: true, note: L('If your server stops working from this network for more than a minute, qv switches to another one in the list and tells you. Your public IP changes when it does.') };
  if (count < 2) return { title: L('Switch servers automatically'), on: false, enabled: false, note: L('Add a second server to use this.') };
  return { title: L('Switch servers automatically'), on: false, enabled: true, note: L('Off: qv tells you when a server stops working, and switching is up to you.') };
}

export function autoSwitchQuestion() {
  return {
    title: L('Switch servers automatically?'),
    text:
      L('Switching servers changes your public IP address. Banks, payment services, streaming sites and AI accounts (ChatGPT, Claude and others) may notice: they can ask you to sign in or verify again, and some may flag the account.') +
      '\n\n' +
      L('qv switches only when your current server stops working from this network for more than a minute (never when your own network is down), never switches back on its own, and tells you each time.'),
    button: L('Turn On'),
  };
}

// The page tests once at open, only with two or more servers.
export function shouldProbeAtOpen(list) {
  return !!list && Array.isArray(list.servers) && list.servers.length > 1;
}

export function currentServerEntry(list) {
  return currentEntry(list);
}
