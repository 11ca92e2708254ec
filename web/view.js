// The live view of one sandbox: its screen on a canvas (the daemon's screen stream),
// its terminal for a CLI sandbox (the terminal socket), its status, and with "Take
// control" on, the page's pointer and keys sent to the sandbox. With it off the page
// sends nothing at all.
'use strict';

const id = decodeURIComponent(location.pathname.split('/')[2] || '');
const base = '/box/' + encodeURIComponent(id);
const wsBase = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + base;
const canvas = document.getElementById('screen');
const context = canvas.getContext('2d');
const note = document.getElementById('screen-note');
const statusText = document.getElementById('status');
const controlBox = document.getElementById('control');

let control = false;
let running = true;
// Where the picture is on the sandbox's screen, from the newest update.
let place = { screen_x: 0, screen_y: 0 };

controlBox.checked = false;
// Until the first picture there is nothing to show.
canvas.hidden = true;
controlBox.addEventListener('change', () => {
  control = controlBox.checked;
  canvas.classList.toggle('control', control);
  if (control) canvas.focus();
});

function describe(kind) {
  const d = kind && kind.detail ? kind.detail : {};
  if (kind && kind.type === 'app') return 'app ' + (d.path || '');
  return [d.command || ''].concat(d.args || []).join(' ');
}

function setStatus(word, cls) {
  statusText.textContent = word;
  statusText.className = cls || '';
}

async function sandbox() {
  const res = await fetch('/box/list', { cache: 'no-store' });
  const list = await res.json();
  return list.find((s) => s.id === id);
}

// --- the screen
let drawing = Promise.resolve();
let header = null;

function connectScreen() {
  if (!running) return;
  const ws = new WebSocket(wsBase + '/screen/ws');
  ws.binaryType = 'blob';
  let shown = false;
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') {
      header = JSON.parse(event.data);
      return;
    }
    const h = header;
    header = null;
    if (!h) return;
    const blob = new Blob([event.data], { type: 'image/' + h.format });
    // In arrival order: each update is drawn over the ones before it.
    drawing = drawing
      .then(() => createImageBitmap(blob))
      .then((bitmap) => {
        if (canvas.width !== h.full_width || canvas.height !== h.full_height) {
          canvas.width = h.full_width;
          canvas.height = h.full_height;
        }
        context.drawImage(bitmap, h.x, h.y);
        bitmap.close();
        place = { screen_x: h.screen_x, screen_y: h.screen_y };
        if (!shown) {
          shown = true;
          canvas.hidden = false;
          note.textContent = '';
          document.body.dataset.screen = 'shown';
        }
      })
      .catch(() => {});
  };
  ws.onclose = () => {
    if (!shown) note.textContent = 'No window to show yet.';
    if (running) setTimeout(connectScreen, 2000);
  };
}

// Screen pixels of a pointer event on the canvas, whatever size the canvas is shown at.
function screenPoint(event) {
  const r = canvas.getBoundingClientRect();
  const x = ((event.clientX - r.left) * canvas.width) / r.width;
  const y = ((event.clientY - r.top) * canvas.height) / r.height;
  return { x: Math.round(place.screen_x + x), y: Math.round(place.screen_y + y) };
}

function post(path, body) {
  return fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).catch(() => {});
}

const buttons = { 0: 'left', 1: 'middle', 2: 'right' };
canvas.addEventListener('mousedown', (event) => {
  if (!control) return;
  canvas.focus();
  event.preventDefault();
  const p = screenPoint(event);
  post('/input/click', { x: p.x, y: p.y, button: buttons[event.button] || 'left' });
});
canvas.addEventListener('contextmenu', (event) => {
  if (control) event.preventDefault();
});
canvas.addEventListener(
  'wheel',
  (event) => {
    if (!control) return;
    event.preventDefault();
    const p = screenPoint(event);
    const vertical = Math.abs(event.deltaY) >= Math.abs(event.deltaX);
    const delta = vertical ? event.deltaY : event.deltaX;
    const direction = vertical ? (delta > 0 ? 'down' : 'up') : delta > 0 ? 'right' : 'left';
    post('/input/scroll', { x: p.x, y: p.y, direction, amount: 1 });
  },
  { passive: false },
);

const keyNames = {
  Enter: 'return', Tab: 'tab', Escape: 'escape', Backspace: 'backspace', Delete: 'delete',
  ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down', Home: 'home',
  End: 'end', PageUp: 'page_up', PageDown: 'page_down', ' ': 'space',
};
for (let i = 1; i <= 12; i++) keyNames['F' + i] = 'f' + i;

canvas.addEventListener('keydown', (event) => {
  if (!control) return;
  const modifiers = [];
  if (event.ctrlKey) modifiers.push('ctrl');
  if (event.altKey) modifiers.push('alt');
  if (event.metaKey) modifiers.push('cmd');
  if (['Control', 'Alt', 'Meta', 'Shift'].includes(event.key)) return;
  event.preventDefault();
  if (event.key.length === 1 && modifiers.length === 0) {
    post('/input/type', { text: event.key });
    return;
  }
  const name = keyNames[event.key] || (event.key.length === 1 ? event.key.toLowerCase() : null);
  if (!name) return;
  if (event.shiftKey) modifiers.push('shift');
  post('/input/key', { key: name, modifiers });
});

// --- the terminal (CLI sandboxes)
function connectTerminal(pid) {
  document.getElementById('terminal-part').hidden = false;
  const term = new Terminal({ convertEol: false, scrollback: 5000 });
  term.open(document.getElementById('terminal'));
  const ws = new WebSocket(wsBase + '/pty/ws/' + pid);
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (event) => {
    term.write(typeof event.data === 'string' ? event.data : new Uint8Array(event.data));
  };
  term.onData((data) => {
    if (control && ws.readyState === WebSocket.OPEN) ws.send(data);
  });
  window.corvelTerminal = term;
}

// --- status
function closed() {
  running = false;
  setStatus('closed', 'closed');
}

async function watch() {
  try {
    const s = await sandbox();
    if (!s) {
      closed();
      return;
    }
    setStatus(s.status && s.status.type === 'Running' ? 'running' : 'closed');
  } catch (e) {
    setStatus('the daemon cannot be reached', 'unreachable');
  }
  setTimeout(watch, 1000);
}

(async () => {
  document.getElementById('sandbox').textContent = id;
  try {
    const s = await sandbox();
    if (!s) {
      closed();
      return;
    }
    document.getElementById('what').textContent = describe(s.kind);
    setStatus('running');
    if (s.kind && s.kind.type === 'cli' && s.pty_pid != null) connectTerminal(s.pty_pid);
    connectScreen();
  } catch (e) {
    setStatus('the daemon cannot be reached', 'unreachable');
  }
  setTimeout(watch, 1000);
})();
