// Starts the real corvel-daemon with a temporary HOME and attaches headless xterm.js
// terminals to its sandboxes over the terminal WebSocket, the way a web client does.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import xterm from '@xterm/headless';
import WebSocket from 'ws';

const { Terminal } = xterm;

// Generous: the sanitizer build's daemon is several times slower, and the machine is shared.
export const DEADLINE_MS = Number(process.env.CORVEL_TEST_DEADLINE_MS || 30000);

/// Polls cond every 20 ms until it returns something truthy; throws after the deadline.
export async function eventually(cond, what, timeout = DEADLINE_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > end) {
      throw new Error(
        `timed out after ${timeout} ms waiting for ${typeof what === 'function' ? what() : what}`,
      );
    }
    await sleep(20);
  }
}

/// Resolves true when promise settles within ms, else false (without keeping Node alive).
async function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), ms);
  });
  try {
    return await Promise.race([promise.then(() => true), late]);
  } finally {
    clearTimeout(timer);
  }
}

function request(port, method, target, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers =
      data === undefined
        ? {}
        : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) };
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers, timeout: DEADLINE_MS },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('utf8') }));
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end(data);
  });
}

/// The first of the given programs found on PATH.
export function findProgram(...names) {
  for (const name of names) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Test ports as the C++ tests' PortClaim takes them (tests/support/daemon_process.hpp):
// blocks of 4 from 16000 on, the first port of a block held as the claim, the other
// three for the daemon, so that daemons of tests running side by side never meet.
const CLAIM_FIRST = 16000;
const CLAIM_BLOCK = 4;
const CLAIM_BLOCKS = 1000;

/// Holds the first port of a free block; resolves { server, range } (range as
/// CORVEL_PORTS takes it).
async function claimPorts() {
  const start = process.pid % CLAIM_BLOCKS;
  for (let i = 0; i < CLAIM_BLOCKS; i += 1) {
    const port = CLAIM_FIRST + ((start + i) % CLAIM_BLOCKS) * CLAIM_BLOCK;
    const server = net.createServer();
    const bound = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen({ host: '127.0.0.1', port, exclusive: true }, () => resolve(true));
    });
    if (bound) {
      // The claim must not keep Node alive on its own.
      server.unref();
      return { server, range: `${port + 1}-${port + CLAIM_BLOCK - 1}` };
    }
  }
  throw new Error(`no free block of test ports from ${CLAIM_FIRST} on`);
}

export class Daemon {
  /// Starts the executable named by CORVEL_DAEMON and waits until /health answers.
  static async start() {
    const exe = process.env.CORVEL_DAEMON;
    if (!exe) throw new Error('CORVEL_DAEMON must name the corvel-daemon executable');
    const claim = await claimPorts();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-emulator-'));
    const logPath = path.join(home, 'daemon.log');
    const out = fs.openSync(logPath, 'w');
    const env = {
      ...process.env,
      HOME: home,
      NO_COLOR: '1',
      CORVEL_LOG: process.env.CORVEL_LOG || 'info',
      CORVEL_PORTS: claim.range,
    };
    const child = spawn(exe, [], { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const d = new Daemon(child, home, logPath, claim.server);
    try {
      await eventually(async () => {
        if (d.exit) throw new Error(`daemon exited early (${d.exit}):\n${d.log()}`);
        let info;
        try {
          info = JSON.parse(fs.readFileSync(path.join(home, '.corvel', 'daemon.json'), 'utf8'));
        } catch {
          return false;
        }
        if (info.pid !== child.pid) return false;
        d.port = info.port;
        try {
          return (await request(d.port, 'GET', '/health')).status === 200;
        } catch {
          return false;
        }
      }, 'the daemon to answer /health');
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  constructor(child, home, logPath, claim) {
    this.child = child;
    this.claim = claim;
    this.home = home;
    this.logPath = logPath;
    this.port = 0;
    this.exit = null;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exit = signal ? `signal ${signal}` : `status ${code}`;
        resolve();
      });
    });
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  /// Ends the daemon (Ctrl-C, then SIGKILL if it hangs) and removes its HOME; returns
  /// how it ended (`status 0` for a clean stop) and its output.
  async stop() {
    if (!this.exit) {
      this.child.kill('SIGINT');
      if (!(await within(this.exited, DEADLINE_MS))) {
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
    const log = this.log();
    this.claim.close();
    fs.rmSync(this.home, { recursive: true, force: true });
    return { exit: this.exit, log };
  }

  /// Creates a CLI sandbox; returns its id and the terminal WebSocket path.
  async create(command, args, { cols = 80, rows = 24 } = {}) {
    const res = await request(this.port, 'POST', '/box/create', { mode: 'cli', command, args, cols, rows });
    if (res.status !== 200) throw new Error(`create failed: ${res.status} ${res.body}`);
    const o = JSON.parse(res.body);
    return {
      id: o.sandbox_id,
      pid: o.pty_pid,
      wsPath: `/box/${o.sandbox_id}/pty/ws/${o.pty_pid}`,
      cols,
      rows,
    };
  }

  /// A sandbox running a bash script.
  bash(script, size) {
    return this.create('/bin/bash', ['-c', script], size);
  }
}

/// A headless xterm.js terminal attached to a sandbox: output goes into the terminal,
/// and whatever the terminal says by itself (its answers to the program's questions)
/// goes back as input, as in a browser client. Keys are sent with type().
export class EmulatorClient {
  static async attach(daemon, sandbox) {
    const c = new EmulatorClient(daemon, sandbox);
    await new Promise((resolve, reject) => {
      c.ws.once('open', resolve);
      c.ws.once('error', reject);
    });
    return c;
  }

  constructor(daemon, sandbox) {
    this.term = new Terminal({
      cols: sandbox.cols,
      rows: sandbox.rows,
      scrollback: 1000,
      allowProposedApi: true,
    });
    /// Everything the terminal answered, in order.
    this.reports = [];
    /// The received frames, as bytes.
    this.frames = [];
    this.closed = false;
    this.ws = new WebSocket(`ws://127.0.0.1:${daemon.port}${sandbox.wsPath}`);
    this.ws.binaryType = 'nodebuffer';
    this.ended = new Promise((resolve) => {
      this.ws.on('close', () => {
        this.closed = true;
        resolve();
      });
    });
    this.ws.on('error', () => {});
    this.ws.on('message', (data) => {
      this.frames.push(data);
      this.term.write(new Uint8Array(data));
    });
    this.term.onData((d) => {
      this.reports.push(d);
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(d);
    });
  }

  /// Types keys into the program (a text frame, as xterm.js clients send them).
  type(keys) {
    this.ws.send(keys);
  }

  /// Resolves once everything received so far has been parsed by the terminal.
  settle() {
    return new Promise((resolve) => this.term.write('', resolve));
  }

  /// The visible lines of the active buffer, right-trimmed.
  lines() {
    const b = this.term.buffer.active;
    const out = [];
    for (let y = 0; y < this.term.rows; ++y)
      out.push(b.getLine(b.viewportY + y)?.translateToString(true) ?? '');
    return out;
  }

  screen() {
    return this.lines().join('\n');
  }

  cursor() {
    const b = this.term.buffer.active;
    return { x: b.cursorX, y: b.cursorY };
  }

  /// Waits until check(this) holds on the parsed screen; returns its value.
  waitFor(check, what) {
    return eventually(
      async () => {
        await this.settle();
        return check(this);
      },
      () => `${what}; screen:\n${this.screen()}`,
    );
  }

  waitForText(text) {
    return this.waitFor(
      (c) => (text instanceof RegExp ? text.test(c.screen()) : c.screen().includes(text)),
      `${text}`,
    );
  }

  /// Closes the connection and waits until the server has seen the close.
  async close() {
    if (!this.closed) {
      this.ws.close();
      await within(this.ended, DEADLINE_MS);
    }
    this.term.dispose();
  }
}

function cellsOf(buffer, cols) {
  const rows = [];
  const cell = buffer.getNullCell();
  for (let y = 0; y < buffer.length; ++y) {
    const line = buffer.getLine(y);
    const cells = [];
    for (let x = 0; x < cols; ++x) {
      line.getCell(x, cell);
      cells.push(
        [
          JSON.stringify(cell.getChars()),
          cell.getWidth(),
          cell.getFgColorMode(),
          cell.getFgColor(),
          cell.getBgColorMode(),
          cell.getBgColor(),
          cell.isBold(),
          cell.isItalic(),
          cell.isDim(),
          cell.isUnderline(),
          cell.isBlink(),
          cell.isInverse(),
          cell.isInvisible(),
          cell.isStrikethrough(),
          cell.isOverline(),
        ].join(','),
      );
    }
    rows.push(`${y}${line.isWrapped ? ' (wrapped)' : ''}: ${cells.join(' ')}`);
  }
  return rows;
}

/// Everything a user could see of the terminal: both buffers cell by cell with their
/// attributes, which one is active, the cursor and the terminal's modes.
export function snapshot(client) {
  const { term } = client;
  const b = term.buffer;
  return {
    active: b.active.type,
    cursor: { x: b.active.cursorX, y: b.active.cursorY, baseY: b.active.baseY },
    modes: { ...term.modes },
    normal: cellsOf(b.normal, term.cols),
    alternate: cellsOf(b.alternate, term.cols),
  };
}

/// The program's `reply N: ...` lines on a client's screen.
export function replies(client) {
  return client.lines().filter((l) => /^reply \d+: /.test(l));
}

/// Terminal reports among a client's answers: cursor position, device attributes,
/// mode reports, OSC colour answers.
export function isReport(s) {
  return /\x1b\[[\d;]*R|\x1b\[[?>=][\d;]*c|\x1b\[\??[\d;]*\$y|\x1b\][\d;]+rgb:/.test(s);
}
