// In-page dialogs and popup menus; no system dialog is ever used. Text is always plain text.
import { L } from './l10n.js';

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

export function openSheet(title, note) {
  const dialog = el('dialog', 'sheet');
  dialog.appendChild(el('div', 'sheet-title', title));
  const noteEl = el('div', 'sheet-note');
  dialog.appendChild(noteEl);
  const sheet = {
    dialog,
    setNote(text) {
      noteEl.textContent = text || '';
      noteEl.hidden = !text;
    },
    buttons(specs) {
      const row = el('div', 'sheet-buttons');
      for (const s of specs) {
        const b = el('button', s.primary ? 'push primary' : 'push', s.title);
        b.type = 'button';
        b.addEventListener('click', () => s.onClick && s.onClick());
        row.appendChild(b);
      }
      dialog.appendChild(row);
      return row;
    },
    close() {
      if (dialog.open) dialog.close();
      dialog.remove();
    },
  };
  sheet.setNote(note);
  document.body.appendChild(dialog);
  dialog.showModal();
  return sheet;
}

// Resolves to the value of the button pressed; Escape gives escapeValue.
function choose(title, note, choices, escapeValue) {
  return new Promise(resolve => {
    const sheet = openSheet(title, note);
    let done = false;
    const finish = v => {
      if (done) return;
      done = true;
      sheet.close();
      resolve(v);
    };
    sheet.dialog.addEventListener('cancel', e => {
      e.preventDefault();
      finish(escapeValue);
    });
    sheet.buttons(choices.map(c => ({ title: c.title, primary: c.primary, onClick: () => finish(c.value) })));
  });
}

export function confirmSheet(title, note, confirmTitle) {
  return choose(title, note, [
    { title: L('Cancel'), value: false },
    { title: confirmTitle, value: true, primary: true },
  ], false);
}

export function messageSheet(title, text, choices) {
  const list = choices && choices.length ? choices : [{ title: L('OK'), value: true }];
  const shown = list.map((c, i) => ({ title: c.title, value: c.value, primary: i === 0 })).reverse();
  return choose(title, text, shown, list[list.length - 1].value);
}

let closeOpenMenu = null;

export function popupMenu(items, options = {}) {
  if (closeOpenMenu) closeOpenMenu();
  const menu = el('div', 'popup-menu');
  menu.setAttribute('role', 'menu');
  let closed = false;
  const onDown = e => {
    if (!menu.contains(e.target)) close();
  };
  const onKey = e => {
    if (e.key === 'Escape') close();
  };
  function close() {
    if (closed) return;
    closed = true;
    menu.remove();
    document.removeEventListener('mousedown', onDown, true);
    document.removeEventListener('keydown', onKey, true);
    if (closeOpenMenu === close) closeOpenMenu = null;
  }
  for (const item of items) {
    if (item === '-') {
      menu.appendChild(el('div', 'popup-separator'));
      continue;
    }
    const row = el('div', item.enabled === false ? 'popup-item disabled' : 'popup-item', item.title);
    row.setAttribute('role', 'menuitem');
    if (item.enabled !== false)
      row.addEventListener('click', () => {
        close();
        if (item.onClick) item.onClick();
      });
    menu.appendChild(row);
  }
  menu.style.position = 'fixed';
  document.body.appendChild(menu);
  let x, y;
  const r = options.anchor ? options.anchor.getBoundingClientRect() : null;
  if (options.event) {
    x = options.event.clientX;
    y = options.event.clientY;
  } else if (r) {
    x = r.left;
    y = r.bottom + 4;
  } else {
    x = 0;
    y = 0;
  }
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  if (x + w > window.innerWidth - 4) x = Math.max(4, window.innerWidth - 4 - w);
  if (y + h > window.innerHeight && r) y = Math.max(0, r.top - 4 - h);
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  // Escape closes it from the start; the outside-click watch is attached after the opening
  // click has finished, so that click does not close the menu.
  document.addEventListener('keydown', onKey, true);
  setTimeout(() => {
    if (!closed) document.addEventListener('mousedown', onDown, true);
  }, 0);
  closeOpenMenu = close;
  return close;
}
