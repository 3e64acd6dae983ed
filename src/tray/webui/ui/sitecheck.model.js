// Which way a site goes, as qv's explain route decides it. The route dials nothing, so the
// card tells the decision and never whether the site works.
import { L } from './l10n.js';

// The site a search text names, or "" when it names none.
export function siteCheckTarget(text) {
  let t = String(text || '').trim().toLowerCase();
  const scheme = t.indexOf('://');
  if (scheme >= 0) t = t.slice(scheme + 3);
  const slash = t.indexOf('/');
  if (slash >= 0) t = t.slice(0, slash);
  if (t.startsWith('*.')) t = t.slice(2);
  if (!t.includes('.') || /\s/.test(t) || t.length > 253) return '';
  return t;
}

export function siteCheckPrompt(site) {
  return L('Press Return to see which way {0} goes', site);
}

export function siteCheckUnavailableText() {
  return L('This version of qv cannot check sites yet.');
}

export function siteCheckFailureText(err) {
  const e = err || {};
  if (e.status === 503) return L('qv is not running, so it cannot say where a site goes.');
  if (e.status === 501) return L('This version of qv cannot check sites yet.');
  return L('Could not ask qv: {0}', e.message || e.code || '');
}

const userSources = ['user_direct', 'user_direct_ip', 'user_proxy', 'user_proxy_ip', 'user_egress'];
const sharedSources = ['shared_direct', 'shared_direct_ip', 'shared_proxy', 'shared_proxy_ip'];
const fixedReasons = {
  china_domain: () => L('It is on the built-in mainland China list.'),
  china_cidr: () => L('Its address is in mainland China (built-in list).'),
  private: () => L('It is on your local network, which always goes direct.'),
  server: () => L('It is your qv server, which always goes direct.'),
  split_dns: () => L('Its real address came from your split-DNS settings, so it goes direct.'),
  default: () => L('No rule matches it, so it goes through the tunnel.'),
};

function reasonText(tcp) {
  const source = typeof tcp.source === 'string' ? tcp.source : '';
  if (userSources.includes(source)) return tcp.rule ? L('Because of your rule {0}.', tcp.rule) : L('Because of one of your rules.');
  if (sharedSources.includes(source)) return tcp.rule ? L('Because of the shared rule {0}.', tcp.rule) : L('Because of a rule shared with this device.');
  if (Object.prototype.hasOwnProperty.call(fixedReasons, source)) return fixedReasons[source]();
  if (!source) return L('This version of qv did not say why.');
  return L('Decided by {0}.', source);
}

// The card: {title, dot, headline, reason, suggestion: {kind, domain, button} | null}.
export function siteCheckPresentation(answer) {
  const a = answer || {};
  const name = a.domain || a.ip || a.target || '';
  const title = L('Where this site goes');
  if (a.router_missing)
    return { title, dot: '', headline: L('qv could not tell where {0} goes', name), reason: L('qv is still starting. Try again in a moment.'), suggestion: null };
  const tcp = a.tcp && typeof a.tcp === 'object' ? a.tcp : {};
  const effective = tcp.effective;
  const headline =
    effective === 'tunnel'
      ? L('{0} goes through the tunnel', name)
      : effective === 'direct'
        ? L('{0} goes direct', name)
        : effective === 'blocked'
          ? L('{0} is blocked right now', name)
          : effective === 'via'
            ? L('{0} goes out another way', name)
            : L('qv could not tell where {0} goes', name);
  let reason = reasonText(tcp);
  if (effective === 'blocked' && tcp.blocked_by === 'killswitch')
    reason += ' ' + L('The tunnel is down, so qv blocks it instead of letting it out with your real IP.');
  let suggestion = null;
  if (a.domain && tcp.source !== 'private' && tcp.source !== 'server') {
    if (effective === 'direct') suggestion = { kind: 'proxy', domain: a.domain, button: L('Send it through the tunnel') };
    else if (effective === 'tunnel' || effective === 'blocked') suggestion = { kind: 'direct', domain: a.domain, button: L('Make it go direct') };
  }
  const dot = effective === 'tunnel' ? 'tunnel' : effective === 'direct' ? 'direct' : effective === 'blocked' ? 'blocked' : '';
  return { title, dot, headline, reason, suggestion };
}
