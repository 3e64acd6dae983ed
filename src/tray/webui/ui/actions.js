// Two rules of conduct for actions: never send the same action twice at once, and retry a
// rule that qv called risky only after the user agrees, and only once.

export function createOnce() {
  const running = new Set();
  return async function once(key, work) {
    if (running.has(key)) return undefined;
    running.add(key);
    try {
      return await work();
    } finally {
      running.delete(key);
    }
  };
}

export function isRiskyDirectRefusal(err) {
  return !!err && err.status === 409 && err.code === 'rules_risky_direct';
}

export async function withRiskyRetry(attempt, confirm) {
  try {
    return await attempt(false);
  } catch (err) {
    if (!isRiskyDirectRefusal(err)) throw err;
    if (!(await confirm())) return null;
    return attempt(true);
  }
}
