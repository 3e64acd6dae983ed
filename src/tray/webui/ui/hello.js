// A self-test of the chain: origin, policy, bridge and translation.
import { startPage, markReady } from './page.js';
import { L } from './l10n.js';

// The rules answer lists its patterns by kind; a "rules" list counts when an answer has one.
export function ruleCount(answer) {
  if (answer && Array.isArray(answer.rules)) return answer.rules.length;
  const len = v => (Array.isArray(v) ? v.length : 0);
  return answer ? len(answer.direct) + len(answer.proxy) : 0;
}

const qv = await startPage(window);
let text;
try {
  text = L('{0} rules', ruleCount(await qv.call('guardian.rules', {})));
} catch (err) {
  text = err.code;
}
document.getElementById('title').textContent = L('Network');
document.getElementById('body').textContent = text;
markReady(window);
