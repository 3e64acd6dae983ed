// The page's side of the bridge: every call is checked against the contract file before it is
// sent, and every failed reply becomes an error object with the reply's code, message and
// status. The host refuses on its own; the check here only catches misspelt method names.

function bridgeError(code, message, status) {
  const err = new Error(message || '');
  err.code = code;
  if (typeof status === 'number') err.status = status;
  return err;
}

export function createBridge(transport, contract) {
  const methods = new Set(Object.keys((contract && contract.methods) || {}));
  const listeners = new Map();
  return {
    async call(method, params = {}) {
      if (!methods.has(method)) throw bridgeError('unknown_method', 'not in the bridge contract: ' + method);
      let reply;
      try {
        reply = await transport({ method, params });
      } catch (err) {
        throw bridgeError('bridge_failed', err && err.message !== undefined ? err.message : String(err));
      }
      if (!reply || reply.ok !== true) {
        const r = reply || {};
        throw bridgeError(r.code || 'bridge_failed', r.message || '', r.status);
      }
      return reply.result;
    },
    on(event, listener) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(listener);
    },
    emit(event, payload) {
      for (const l of listeners.get(event) || []) l(payload);
    },
  };
}

function fixtureTransport(fixture) {
  const own = key => Object.prototype.hasOwnProperty.call(fixture, key);
  return async ({ method, params }) => {
    let tried = method;
    if (params && typeof params.action === 'string') {
      tried = method + ':' + params.action;
      if (own(tried)) return { ok: true, result: fixture[tried] };
    }
    if (own(method)) return { ok: true, result: fixture[method] };
    return { ok: false, result: null, code: 'fixture_missing', message: tried };
  };
}

// WebView2 messages go one way each, so requests and replies are paired by id.
export function webviewTransport(webview) {
  let next = 0;
  const waiting = new Map();
  webview.addEventListener('message', event => {
    const reply = event.data;
    if (!reply || typeof reply !== 'object' || !waiting.has(reply.id)) return;
    const resolve = waiting.get(reply.id);
    waiting.delete(reply.id);
    resolve(reply);
  });
  return ({ method, params }) =>
    new Promise(resolve => {
      next += 1;
      const id = next;
      waiting.set(id, resolve);
      webview.postMessage({ id, method, params });
    });
}

export function platformTransport(win) {
  if (win.qvFixture) return fixtureTransport(win.qvFixture);
  const webkit = win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.qv;
  if (webkit && typeof webkit.postMessage === 'function') return request => webkit.postMessage(request);
  if (win.chrome && win.chrome.webview && typeof win.chrome.webview.postMessage === 'function')
    return webviewTransport(win.chrome.webview);
  return async () => ({ ok: false, result: null, code: 'no_shell', message: 'this page must be opened by qv' });
}

export async function connectBridge(win) {
  const res = await win.fetch('bridge-contract.json');
  const contract = await res.json();
  const bridge = createBridge(platformTransport(win), contract);
  win.qv = bridge;
  return bridge;
}
