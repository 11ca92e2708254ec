// The terminal WebSocket with a real terminal emulator (headless xterm.js) as the client.
// An emulator answers every question a program asks its terminal, also the old ones in a
// replay; these tests check that a program still reads exactly the answers it asked for.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Daemon, EmulatorClient, eventually, findProgram, isReport, replies, snapshot } from './support.mjs';

// Prints every answer it reads (each ends with R) as `reply N: <bash %q of it>`.
const PRINT_REPLIES =
  'n=0; while IFS= read -rsd R r; do n=$((n+1)); printf \'reply %d: %q\\n\' $n "$r"; done';

// Programs wait for a line before they ask, so that the first client is attached when
// they do; `ready` tells that echo is off.
const gated = (script) => `stty -echo; printf 'ready\\n'; read -r go; ${script}`;

// Asks for the cursor position once.
const ASK_ONCE = gated(`printf 'asking\\033[6n\\n'; ${PRINT_REPLIES}`);

const CPR_REPLY = /^reply 1: \$'\\E\[\d+;\d+'$/;

let daemon;
const attached = [];

async function attach(sandbox) {
  const c = await EmulatorClient.attach(daemon, sandbox);
  attached.push(c);
  return c;
}

// Attaches the first client and lets the program go on.
async function attachAndStart(sandbox) {
  const c = await attach(sandbox);
  await c.waitForText('ready');
  c.type('go\r');
  return c;
}

describe('terminal emulators as clients', () => {
  before(async () => {
    daemon = await Daemon.start();
  });

  after(async () => {
    for (const c of attached) await c.close();
    if (!daemon) return;
    // A sanitizer build reports leaks and errors at exit, with a non-zero status.
    const { exit, log } = await daemon.stop();
    assert.equal(exit, 'status 0', `the daemon's stop on Ctrl-C; its output ends:\n${log.slice(-4000)}`);
  });

  test('three clients one after another: the program asked once and reads one reply', async () => {
    const sb = await daemon.bash(ASK_ONCE);
    const clients = [];
    for (let i = 1; i <= 3; ++i) {
      const c = i === 1 ? await attachAndStart(sb) : await attach(sb);
      clients.push(c);
      await c.waitForText(`reply ${i === 1 ? 1 : i - 1}: `);
      // A key that ends like an answer: whatever this client answered from the
      // replay reaches the program before it.
      if (i > 1) {
        c.type(`key${i}R`);
        await c.waitForText(`reply ${i}: `);
      }
      await c.close();
    }
    const last = clients[2];
    const got = replies(last);
    assert.equal(got.length, 3, got.join('\n'));
    assert.match(got[0], CPR_REPLY);
    assert.deepEqual(got.slice(1), ['reply 2: key2', 'reply 3: key3']);
    assert.ok(clients[0].reports.some(isReport), 'the live client answered the question');
    assert.deepEqual(clients[1].reports, [], 'a replay asks nothing');
    assert.deepEqual(clients[2].reports, [], 'a replay asks nothing');
  });

  test('two clients attached while the program asks: one answer reaches it', async () => {
    const sb = await daemon.bash(ASK_ONCE);
    const a = await attach(sb);
    await a.waitForText('ready');
    const b = await attach(sb);
    await b.waitForText('ready');
    a.type('go\r');
    await a.waitForText('reply 1: ');
    await b.waitForText('reply 1: ');
    // Both terminals answered; b's answer, sent before its key, was dropped.
    assert.ok(a.reports.some(isReport), `a answered: ${JSON.stringify(a.reports)}`);
    assert.ok(b.reports.some(isReport), `b answered: ${JSON.stringify(b.reports)}`);
    b.type('fromBR');
    await a.waitForText('reply 2: ');
    a.type('fromAR');
    await b.waitForText('reply 3: ');
    const got = replies(b);
    assert.equal(got.length, 3, got.join('\n'));
    assert.match(got[0], CPR_REPLY);
    assert.deepEqual(got.slice(1), ['reply 2: fromB', 'reply 3: fromA']);
  });

  test('a question split across two stored chunks is left out of the replay', async () => {
    const sb = await daemon.bash(
      gated(`printf 'asking\\033[6'; sleep 0.5; printf 'n\\033[31mred\\033[m\\n'; ${PRINT_REPLIES}`),
    );
    const a = await attachAndStart(sb);
    await a.waitForText('reply 1: ');
    // The program's output really came in two pieces, split inside the question.
    assert.ok(
      a.frames.some((f) => f.toString('latin1').endsWith('\x1b[6')),
      `frames: ${JSON.stringify(a.frames.map((f) => f.toString('latin1')))}`,
    );
    await a.close();

    const b = await attach(sb);
    await b.waitForText('reply 1: ');
    b.type('keyR');
    await b.waitForText('reply 2: ');
    assert.deepEqual(b.reports, []);
    const got = replies(b);
    assert.equal(got.length, 2, got.join('\n'));
    assert.match(got[0], CPR_REPLY);
    assert.equal(got[1], 'reply 2: key');
    // Everything around the question is replayed: the text and its colour.
    const row = b.lines().indexOf('askingred');
    assert.ok(row >= 0, b.screen());
    const cell = b.term.buffer.active.getLine(row).getCell(6);
    assert.equal(cell.getChars(), 'r');
    assert.ok(cell.isFgPalette() && cell.getFgColor() === 1, 'red stays red');
  });

  test('a replay rebuilds the screen: colours, wide characters, alternate screen, cursor', async () => {
    // Three stages a moment apart (so the replay has several stored chunks), each with
    // questions among the drawing; the first client answers them live.
    const stages = [
      // Main screen: SGR of every kind, CJK and emoji, combining marks, enough lines
      // to scroll, a wide character at the right margin.
      "printf '\\033[1;31mbold red\\033[0m \\033[38;5;208m256\\033[0m " +
        "\\033[38;2;10;20;30;48;2;200;100;50mtruecolor\\033[0m \\033[3;4;7;9mstyled\\033[0m\\n'; " +
        "printf '\\033[2m漢字\\033[22m かな 😀 e\\xcc\\x81 \\033[53mover\\033[m\\033[6n\\n'; " +
        "for i in $(seq 1 30); do printf 'line %d \\033[3%dm%s\\033[m\\n' $i $((i % 8)) 'ｗｉｄｅ'; done; " +
        "printf '\\033[3;80H漢\\033[c'",
      // Alternate screen, drawn with colours and positioned text, with more questions.
      "printf '\\033[?1049h\\033[H\\033[2J\\033[44m\\033[5;10Halt 漢字\\033[0m\\033]11;?\\007" +
        "\\033[10;3H\\033[1;32mgreen\\033[m\\033[>c\\033[?1h\\033[?2004h'",
      "printf '\\033[20;70H\\033[45mEND\\033[m\\033[?25$p\\033[7;20H'",
    ];
    const sb = await daemon.bash(gated(`${stages.join('; sleep 0.3; ')}; exec cat >/dev/null`));
    const done = (c) => c.screen().includes('END') && c.cursor().x === 19 && c.cursor().y === 6;

    const a = await attachAndStart(sb);
    await a.waitFor(done, 'the last stage on the first client');
    assert.ok(a.reports.some(isReport), 'the first client answered live');
    assert.equal(a.term.buffer.active.type, 'alternate');

    const b = await attach(sb);
    await b.waitFor(done, 'the replay on the second client');
    assert.deepEqual(b.reports, [], 'the replay asked nothing');
    assert.deepEqual(snapshot(b), snapshot(a));
  });

  test('vim: a second client attaching and leaving mid-edit changes nothing', async (t) => {
    const vim = process.env.CORVEL_TEST_VIM || findProgram('vim.tiny', 'vim', 'vi');
    assert.ok(vim, 'vim.tiny (package vim-tiny) is installed by scripts/setup.sh --test');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-vim-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'notes.txt');
    const original = Array.from({ length: 100 }, (_, i) => `line ${i + 1} of some notes`);
    fs.writeFileSync(file, `${original.join('\n')}\n`);
    // -N: with 'nocompatible' vim asks its terminal (cursor position for the width of
    // ambiguous characters, version, a mode); with -u NONE alone it asks nothing.
    const sb = await daemon.bash(gated(`exec '${vim}' -u NONE -N -i NONE -n -c 'set ruler' '${file}'`));
    const a = await attachAndStart(sb);
    await a.waitForText(/1,1\s+Top$/);
    // Mid-edit: the buffer is changed and not written, the cursor is inside the file.
    a.type('jjA, edited\x1b');
    await a.waitFor((c) => /^\s+3,28\s+Top$/.test(c.lines()[23]), 'the edit, back in normal mode');
    assert.ok(
      a.reports.some(isReport),
      `vim asked and the first client answered: ${JSON.stringify(a.reports)}`,
    );
    const before = a.lines();

    const b = await attach(sb);
    await b.waitFor((c) => c.screen() === a.screen(), "the second client to show the first one's screen");
    assert.deepEqual(b.cursor(), a.cursor());
    assert.deepEqual(b.reports, [], 'the replay asked nothing');
    await b.close();

    // Whatever the second client typed reached vim before these keys.
    // vim prints the message and then, in a write of its own, the ruler beside it.
    a.type(':w\r');
    await a.waitFor(
      (c) => /written.*\s3,28\s+Top$/.test(c.lines()[23]),
      'the written message with the ruler, still at the edit',
    );
    assert.deepEqual(a.lines().slice(0, 23), before.slice(0, 23));
    const edited = [...original];
    edited[2] += ', edited';
    assert.equal(fs.readFileSync(file, 'utf8'), `${edited.join('\n')}\n`);
  });
});
