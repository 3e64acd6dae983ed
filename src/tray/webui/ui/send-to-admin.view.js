// The send-to-admin page: a site, a note and an optional recording, shown in full before sending.
import { startPage, markReady } from './page.js';
import { createOnce } from './actions.js';
import { el } from './sheet.js';
import * as M from './send-to-admin.model.js';

const qv = await startPage(window);
const once = createOnce();
const $ = id => document.getElementById(id);
const state = { head: null, rec: null, recId: 0, timer: null, sending: false, sentJSON: null, status: '', statusBad: false };

const texts = M.layoutTexts();
$('site-title').textContent = texts.site;
$('site-hint').textContent = texts.siteHint;
$('note-title').textContent = texts.note;
$('note').placeholder = texts.notePlaceholder;
$('rec-title').textContent = texts.recording;

function setStatus(text, bad) {
  state.status = text;
  state.statusBad = !!bad;
}

function forgetSent() {
  setStatus('', false);
  state.sentJSON = null;
}

async function loadHead() {
  try {
    const [status, fleet] = await Promise.all([qv.call('guardian.status', {}), qv.call('guardian.fleet', { action: 'status' })]);
    state.head = M.head(status, fleet);
  } catch (err) {
    state.head = { blocked: M.sendFailureText(err), admin: '', title: document.title };
  }
}

function stopTimer() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

function fetchApps(id) {
  qv.call('guardian.apps', {}).then(
    a => answer(id, a, false),
    () => answer(id, undefined, true),
  );
}

function answer(id, a, failed) {
  if (!state.rec || state.rec.id !== id) return;
  const before = state.rec.phase;
  state.rec = M.onAnswer(state.rec, a, failed);
  if (state.rec.phase === 'finished' && before !== 'finished') {
    stopTimer();
    forgetSent();
  }
  draw();
}

function startRecording() {
  stopTimer();
  state.recId += 1;
  const id = state.recId;
  state.rec = M.startRecording(id);
  forgetSent();
  fetchApps(id);
  state.timer = setInterval(() => {
    if (!state.rec || state.rec.id !== id) return;
    const step = M.onTick(state.rec);
    state.rec = step.rec;
    if (step.fetch) fetchApps(id);
    draw();
  }, 1000);
  draw();
}

function stopRecording() {
  if (!state.rec) return;
  const step = M.onStop(state.rec);
  state.rec = step.rec;
  if (step.fetch) fetchApps(state.rec.id);
  draw();
}

function removeRecording() {
  stopTimer();
  state.recId += 1;
  state.rec = null;
  forgetSent();
  draw();
}

function currentDraft() {
  return M.draft($('note').value, $('site').value, state.rec);
}

function send() {
  return once('send', async () => {
    const d = currentDraft();
    state.sending = true;
    draw();
    try {
      const result = await qv.call('guardian.fleet', { action: 'report_send', report: d });
      setStatus(M.deliveredText(result, state.head.admin), false);
      state.sentJSON = M.wire(d);
    } catch (err) {
      setStatus(M.sendFailureText(err), true);
    }
    state.sending = false;
    draw();
  });
}

function drawPreview(d) {
  const box = $('preview');
  box.replaceChildren();
  for (const item of M.preview(d, state.head.admin, state.rec)) {
    if (item.text) {
      box.appendChild(el('div', 'preview-line', item.text));
      continue;
    }
    const row = el('div', 'preview-row');
    row.appendChild(el('b', '', item.row.app));
    row.appendChild(document.createTextNode(' · ' + item.row.path));
    row.appendChild(el('div', 'lines', item.row.lines.join('\n')));
    box.appendChild(row);
  }
}

function draw() {
  const h = state.head;
  document.title = h.title;
  const headCard = $('head');
  headCard.replaceChildren();
  headCard.appendChild(el('div', 'head-line', h.blocked || h.header));
  const sendButton = $('send');
  if (h.blocked) {
    $('form').hidden = true;
    sendButton.hidden = true;
    $('status-line').textContent = '';
    return;
  }
  $('form').hidden = false;
  sendButton.hidden = false;
  const c = M.recordingControls(h.canRecord, state.rec, state.sending);
  $('rec-text').textContent = c.text;
  const buttons = $('rec-buttons');
  buttons.replaceChildren();
  for (const b of c.buttons) {
    const e = el('button', 'push', b.title);
    e.type = 'button';
    e.dataset.key = b.key;
    e.disabled = !b.enabled;
    e.addEventListener('click', { stop: stopRecording, record: startRecording, remove: removeRecording }[b.key]);
    buttons.appendChild(e);
  }
  const d = currentDraft();
  drawPreview(d);
  const problem = M.inputProblem($('note').value, $('site').value);
  const line = $('status-line');
  line.textContent = problem || state.status;
  line.className = problem || state.statusBad ? 'bad' : '';
  sendButton.textContent = M.sendButtonTitle(state.sending);
  sendButton.disabled = !M.canSend({ sending: state.sending, rec: state.rec, problem, admin: h.admin, blocked: h.blocked, draftJSON: M.wire(d), sentJSON: state.sentJSON });
}

for (const id of ['site', 'note'])
  $(id).addEventListener('input', () => {
    forgetSent();
    draw();
  });
$('send').addEventListener('click', send);

qv.on('status', () => {
  once('head', async () => {
    await loadHead();
    draw();
  });
});

await loadHead();
draw();
window.addEventListener('pagehide', () => {
  stopTimer();
  state.recId += 1;
});
markReady(window);
