// The first steps of every page: its language, its scroll-bar gutter and its bridge.
import { connectBridge } from './bridge.js';
import { setLanguage } from './l10n.js';

export async function startPage(win) {
  const language = win.qvLanguage === 'zh-Hans' ? 'zh-Hans' : 'en';
  let translations = {};
  if (language !== 'en') {
    const res = await win.fetch('l10n/' + language + '.json');
    if (!res.ok) throw new Error('the translation table could not be loaded (HTTP ' + res.status + ')');
    translations = await res.json();
  }
  setLanguage(language, translations);
  const doc = win.document;
  doc.documentElement.lang = language;
  const main = doc.querySelector('main');
  if (main) {
    const gutter = Math.max(0, main.offsetWidth - main.clientWidth);
    doc.documentElement.style.setProperty('--gutter', gutter + 'px');
  }
  return connectBridge(win);
}

// An observer that captures the page waits for this mark.
export function markReady(win) {
  win.document.body.dataset.ready = '1';
}
