// Sentences for a failed bridge call. Only a 500 points to the log, because only a 500's
// reason is written there; no cause is invented for a failure that never reached qv.
import { L } from './l10n.js';

const transportCodes = new Set(['guardian_failed', 'guardian_unavailable', 'bridge_failed', 'no_shell']);

export function guardianFetchFailureInfo(err, logs) {
  const e = err || {};
  const code = e.code && !transportCodes.has(e.code) ? e.code : '';
  if (e.status === 500) {
    if (code)
      return logs
        ? L('qv could not do that (HTTP 500, code {0}). Show Details has the reason.', code)
        : L('qv could not do that (HTTP 500, code {0}). The reason is in its log.', code);
    return logs
      ? L('qv could not do that (HTTP 500). Show Details has the reason.')
      : L('qv could not do that (HTTP 500). The reason is in its log.');
  }
  if (typeof e.status === 'number' && e.status !== 0)
    return code ? L('qv answered HTTP {0} (code={1}).', e.status, code) : L('qv answered HTTP {0}.', e.status);
  if (e.message) return L('The menu could not fetch this from qv: {0}', e.message);
  return L('The menu could not fetch this from qv, and the reason was not recorded.');
}

export function actionFailureText(err) {
  return err && err.message ? err.message : guardianFetchFailureInfo(err, false);
}

// Counts and live readings come only from a Core whose `reachable` is exactly true.
export function answeringCore(status) {
  const core = status && status.core;
  return core && typeof core === 'object' && core.reachable === true ? core : null;
}
