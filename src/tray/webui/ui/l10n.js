// Sentences are English keys into one Simplified Chinese table; a missing one shows in English.
let language = 'en';
let table = {};

export function setLanguage(lang, translations) {
  language = lang === 'zh-Hans' ? 'zh-Hans' : 'en';
  table = language === 'en' ? {} : translations || {};
}

export function currentLanguage() {
  return language;
}

export function L(key, ...args) {
  const template = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  return String(template).replace(/\{(\d+)\}/g, (whole, n) => {
    const i = Number(n);
    return i < args.length ? String(args[i]) : whole;
  });
}
