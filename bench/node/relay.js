'use strict';
// The terminal relay most editor terminals are built on, as a peer for the terminal
// WebSocket benchmark: node-pty runs a command under a pseudo-terminal and a ws server
// on 127.0.0.1 relays its output to the client as binary frames; client frames are
// typed into the terminal.
//
// Usage: node relay.js [port]        (no port or 0: any free port)
// Prints "listening <port>" once ready. Each WebSocket connection to
// /?cmd=<url-encoded shell command> runs `/bin/sh -c <command>` in an 80x24 terminal; the
// connection is closed once the command's terminal has closed and everything was sent.
// RELAY_RAW=1 relays Buffers instead of the default UTF-8 strings (editor terminals
// decode the output to strings, so that is the default).

const { WebSocketServer } = require('ws');
const pty = require('node-pty');

const raw = process.env.RELAY_RAW === '1';

const port = Number(process.argv[2] || 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

wss.on('listening', () => {
  process.stdout.write(`listening ${wss.address().port}\n`);
});

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const cmd = url.searchParams.get('cmd') || 'cat';
  const term = pty.spawn('/bin/sh', ['-c', cmd], {
    name: 'xterm-256color',
    cols: 80,
    rows: 24,
    cwd: process.cwd(),
    env: process.env,
    encoding: raw ? null : 'utf8',
  });
  let open = true;

  // Every read goes straight out as one frame. No flow control: pausing the terminal
  // (term.pause()) when the command is about to exit loses its last output, since
  // node-pty waits only 200 ms for a paused terminal to drain before destroying it.
  term.onData((data) => {
    if (!open) return;
    ws.send(typeof data === 'string' ? Buffer.from(data, 'utf8') : data, { binary: true });
  });
  // node-pty reports the exit only after the terminal's last output was read; close()
  // sends the Close frame after the frames already queued.
  term.onExit(() => {
    if (open) ws.close(1000);
    open = false;
  });
  ws.on('message', (data) => {
    term.write(data.toString('utf8'));
  });
  ws.on('close', () => {
    if (!open) return;
    open = false;
    try {
      term.kill();
    } catch (e) {
      // already gone
    }
  });
  ws.on('error', () => {});
});

const stop = () => {
  for (const client of wss.clients) client.terminate();
  wss.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
