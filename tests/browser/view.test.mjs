// The live view pages in a real browser (Debian's Chromium, headless): the screen of an
// APP sandbox on the canvas and its changes, "Take control" sending the page's clicks
// and keys to the right screen point (and nothing at all while it is off), the terminal
// of a CLI sandbox, the sandbox's status, and the index. A page screenshot of each case
// is kept in CORVEL_ARTEFACTS (default: the build's Testing directory or /tmp).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

import { Daemon, eventually } from '../emulator/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', 'fixtures', 'paint_window.py');
const artefacts = process.env.CORVEL_ARTEFACTS || path.join(os.tmpdir(), 'corvel-browser-artefacts');
fs.mkdirSync(artefacts, { recursive: true });

let daemon;
let browser;
let work;

before(async () => {
  daemon = await Daemon.start();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-browser-'));
  browser = await puppeteer.launch({
    executablePath: process.env.CORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const url = (p) => `http://127.0.0.1:${daemon.port}${p}`;

async function api(method, p, body) {
  const res = await fetch(url(p), {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text, json: () => JSON.parse(text) };
}

// A paint fixture on a private display of the given size, told what to do through a pipe.
async function paintedApp(name, width, height) {
  const fifo = path.join(work, `${name}.fifo`);
  const log = path.join(work, `${name}.log`);
  execFileSync('mkfifo', [fifo]);
  const fd = fs.openSync(fifo, fs.constants.O_RDWR);
  const script = path.join(work, name);
  fs.writeFileSync(
    script,
    `#!/bin/sh\nexec /usr/bin/python3 '${fixture}' --width ${width} --height ${height} < '${fifo}' > '${log}' 2>&1\n`,
    { mode: 0o700 },
  );
  const res = await api('POST', '/box/create', {
    mode: 'app',
    command: script,
    display: 'private',
    screen: { width, height },
  });
  assert.equal(res.status, 200, res.body);
  const id = res.json().sandbox_id;
  const readLog = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  await eventually(() => readLog().includes('ready'), 'the fixture to be ready');
  return {
    id,
    log: readLog,
    paint: async (command) => {
      const before = (readLog().match(/painted/g) || []).length;
      fs.writeSync(fd, command + '\n');
      await eventually(() => (readLog().match(/painted/g) || []).length > before, `"${command}" painted`);
    },
    close: async () => {
      await api('POST', `/box/${id}/close`, {});
      fs.closeSync(fd);
    },
  };
}

// The canvas pixel at (x, y) as [r, g, b].
function pixel(page, x, y) {
  return page.evaluate(
    (px, py) => Array.from(document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)),
    x,
    y,
  );
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 24);

// Everything the page sends: requests other than reads, and WebSocket frames.
async function recordSent(page) {
  const sent = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET') sent.push(`${r.method()} ${r.url()} ${r.postData() || ''}`);
  });
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameSent', (e) => sent.push(`frame ${e.response.payloadData}`));
  return sent;
}

test('an app sandbox is shown live and taken control of', async () => {
  const app = await paintedApp('paint', 320, 240);
  await app.paint('fill 0 0 255');
  const page = await browser.newPage();
  const sent = await recordSent(page);
  const opened = Date.now();
  await page.goto(url(`/box/${app.id}/view`));
  await page.waitForFunction(() => document.body.dataset.screen === 'shown', { timeout: 5000 });
  const shownAfter = Date.now() - opened;
  assert.ok(near(await pixel(page, 10, 10), [0, 0, 255]), `blue at first: ${await pixel(page, 10, 10)}`);
  assert.ok(shownAfter < 3000, `the picture came ${shownAfter} ms after loading`);
  assert.equal(await page.$eval('#status', (e) => e.textContent), 'running');
  assert.ok((await page.$eval('#what', (e) => e.textContent)).includes('paint'));

  await app.paint('patch 200 100 60 60 255 0 0');
  await eventually(async () => near(await pixel(page, 230, 130), [255, 0, 0]), 'the repaint on the canvas');
  assert.ok(near(await pixel(page, 10, 10), [0, 0, 255]), 'the rest unchanged');
  await page.screenshot({ path: path.join(artefacts, 'view-app.png') });

  // Control off: clicks and keys on the canvas send nothing.
  const canvas = await page.$('#screen');
  const box = await canvas.boundingBox();
  await page.mouse.click(box.x + 40, box.y + 30);
  await page.keyboard.type('xy');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(sent, []);
  assert.ok(!app.log().includes('button press'));

  // Control on: a click at canvas point (100, 50) lands at that screen point; keys arrive.
  await page.click('#control');
  await page.mouse.click(box.x + (100 * box.width) / 320, box.y + (50 * box.height) / 240);
  await eventually(() => app.log().includes('button press 1 100 50'), () => `the click in:\n${app.log()}`);
  await page.keyboard.type('q');
  await eventually(() => app.log().includes('key q'), () => `the key in:\n${app.log()}`);
  await page.screenshot({ path: path.join(artefacts, 'view-app-control.png') });

  await app.close();
  await page.waitForFunction(() => document.getElementById('status').textContent === 'closed', {
    timeout: 5000,
  });
  await page.close();
});

test('a CLI sandbox shows its terminal, and the index links to it', async () => {
  const created = await api('POST', '/box/create', { mode: 'cli', command: '/bin/sh' });
  assert.equal(created.status, 200, created.body);
  const id = created.json().sandbox_id;
  const page = await browser.newPage();
  const sent = await recordSent(page);
  await page.goto(url(`/box/${id}/view`));
  const terminalText = () =>
    page.evaluate(() => {
      const t = window.corvelTerminal;
      if (!t) return '';
      const b = t.buffer.active;
      let out = '';
      for (let i = 0; i < b.length; i++) out += b.getLine(i).translateToString(true) + '\n';
      return out;
    });
  await api('POST', `/box/${id}/pty/write`, { data: 'echo shown-in-$((6*7))\n' });
  await eventually(async () => (await terminalText()).includes('shown-in-42'), 'the output in the page');
  // Typing in the terminal part goes nowhere until control is taken.
  await page.click('#terminal');
  await page.keyboard.type('echo not-$((1+1))\n');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(sent, []);
  await page.click('#control');
  await page.click('#terminal');
  await page.keyboard.type('echo typed-$((2+3))\n');
  await eventually(async () => (await terminalText()).includes('typed-5'), 'typed output');
  assert.ok(!(await terminalText()).includes('not-2'), 'input typed without control arrived');
  await page.screenshot({ path: path.join(artefacts, 'view-cli.png') });

  const index = await browser.newPage();
  await index.goto(url('/'));
  await index.waitForSelector(`a[href="/box/${id}/view"]`, { timeout: 5000 });
  await index.screenshot({ path: path.join(artefacts, 'index.png') });
  await index.close();

  await api('POST', `/box/${id}/close`, {});
  await page.waitForFunction(() => document.getElementById('status').textContent === 'closed', {
    timeout: 5000,
  });
  await page.close();
});

test('the page says so when the daemon can no longer be reached', async () => {
  const created = await api('POST', '/box/create', { mode: 'cli', command: '/bin/sh' });
  assert.equal(created.status, 200, created.body);
  const page = await browser.newPage();
  await page.goto(url(`/box/${created.json().sandbox_id}/view`));
  await page.waitForFunction(() => document.getElementById('status').textContent === 'running', {
    timeout: 5000,
  });
  await daemon.stop();
  daemon = null;
  await page.waitForFunction(
    () => document.getElementById('status').textContent === 'the daemon cannot be reached',
    { timeout: 5000 },
  );
  await page.screenshot({ path: path.join(artefacts, 'view-unreachable.png') });
  await page.close();
});
