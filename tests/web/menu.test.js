// The browser build in headless Chromium: the page paints the menu exactly
// as the terminal version does, keys are real key events that xterm.js
// encodes, F2 ends the program, a reject's tone is read back from the
// WebAudio graph, the hand-off starts a real side module from a file that
// carries both forms of code, and a missing or damaged module, or one with
// the shared object alone, gets the terminal version's reports.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let site;
before(async () => { site = await h.Site.start(); });
after(async () => { if (site) await site.stop(); });

const MENU = h.expectedScreen();
// Session 3 with both code forms, as the terminal build writes its files.
const DUAL = fs.readFileSync(path.join(h.TEST_MODULES, 'DUAL.SMD'));
const PIT_HZ = 1193182;
const BEEP_HZ = PIT_HZ / 1492;
const TICK_S = 2048 / PIT_HZ;
const SAMPLE_RATE = 48000;

async function openMenu(options) {
  const page = await site.open(options);
  const diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'the menu as painted:\n' + diff.join('\n'));
  return page;
}

test('the page paints the menu cell by cell as the terminal version does, at any window size', async () => {
  for (const viewport of [{ width: 1024, height: 768 }, { width: 420, height: 300 }, { width: 1900, height: 1000 }]) {
    const page = await openMenu({ viewport });
    const fit = await page.evaluate(() => {
      const box = document.getElementById('screen').getBoundingClientRect();
      return { cols: mkd.term.cols, rows: mkd.term.rows, isolated: crossOriginIsolated,
               box: [box.left, box.top, box.right, box.bottom], w: innerWidth, h: innerHeight };
    });
    assert.equal(fit.isolated, true, 'the page is cross-origin isolated (its threads share memory)');
    assert.deepEqual([fit.cols, fit.rows], [80, 25], `80 x 25 at ${viewport.width} x ${viewport.height}`);
    const [left, top, right, bottom] = fit.box;
    assert.ok(left >= -0.5 && top >= -0.5 && right <= fit.w + 0.5 && bottom <= fit.h + 0.5,
              `the screen is scaled into the window: ${fit.box} in ${fit.w} x ${fit.h}`);
    // Whole font sizes: within one step of filling it one way.
    assert.ok(right - left >= fit.w * 0.85 || bottom - top >= fit.h * 0.85, `and nearly fills it one way: ${fit.box}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('typed keys are real key events: echo, Backspace, Left, Esc, and a modified letter', async () => {
  const page = await openMenu();
  await page.keyboard.type('12');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('45');
  await page.keyboard.press('ArrowLeft');
  let diff = await h.waitForScreen(page, h.expectedScreen('14'));
  assert.deepEqual(diff, [], 'after 1 2 Backspace 4 5 Left:\n' + diff.join('\n'));
  // Shift gives the capital, as xterm.js encodes it; Esc erases the entry.
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyA');
  await page.keyboard.up('Shift');
  diff = await h.waitForScreen(page, h.expectedScreen('14A'));
  assert.deepEqual(diff, [], 'after Shift+A:\n' + diff.join('\n'));
  await page.keyboard.press('Escape');
  diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'after Esc:\n' + diff.join('\n'));
  await page.close();
});

test('F2, plain and with Shift, Ctrl or Alt, ends the program at Enter; the page offers a new start', async () => {
  for (const modifier of [null, 'Shift', 'Control', 'Alt']) {
    const page = await openMenu();
    await page.keyboard.type('7');
    if (modifier) await page.keyboard.down(modifier);
    await page.keyboard.press('F2');
    if (modifier) await page.keyboard.up(modifier);
    // Noted at once, acted on when the entry is ended.
    assert.equal(await page.evaluate(() => mkd.state.phase), 'running', `${modifier}+F2 alone does not end`);
    await page.keyboard.press('Enter');
    assert.equal(await h.waitForEnd(page), 0, `${modifier || 'plain'} F2 ends with status 0`);
    const shown = await page.waitForSelector('#ended:not([hidden])', { timeout: 5000 });
    assert.ok(shown, 'the page says the program ended');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#again')]);
    const diff = await h.waitForScreen(page, MENU);
    assert.deepEqual(diff, [], 'started again:\n' + diff.join('\n'));
    await page.close();
  }
});

// The page's speaker schedule, rendered through the page's own graph on an
// offline context, then measured: where the wave is non-zero, and the
// spacing of its rising zero crossings.
async function recordedTones(page, count) {
  await page.waitForFunction((n) => mkd.speaker.events.length >= n, { timeout: 5000 }, count);
  return page.evaluate(async (rate) => {
    const { speaker } = window.mkd;
    const events = speaker.events.slice();
    const start = events[0].at - 0.01;
    const length = Math.ceil((events[events.length - 1].at - start + 0.05) * rate);
    const ctx = new OfflineAudioContext(1, length, rate);
    const nodes = speaker.build(ctx);
    for (const e of events) speaker.apply(nodes, { ...e, at: e.at - start });
    const samples = (await ctx.startRendering()).getChannelData(0);
    let first = -1, last = -1;
    const rising = [];
    for (let i = 0; i < samples.length; ++i) {
      if (Math.abs(samples[i]) > 1e-6) {
        if (first < 0) first = i;
        last = i;
      }
      if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) {
        rising.push(i - 1 + (-samples[i - 1]) / (samples[i] - samples[i - 1]));
      }
    }
    const inside = rising.filter((t) => t > first + 2 && t < last - 2);
    const period = (inside[inside.length - 1] - inside[0]) / (inside.length - 1);
    return { events, first, last, period, ons: events.filter((e) => e.on).length };
  }, SAMPLE_RATE);
}

test('a rejected entry sounds one 800 Hz square tone of 144 ticks; two rejects one tone of 288', async () => {
  for (const [keys, ticks] of [[['9'], 144], [['9', '0'], 288]]) {
    const page = await openMenu();
    for (const key of keys) {
      await page.keyboard.type(key);
      await page.keyboard.press('Enter');
    }
    const tone = await recordedTones(page, 2);
    assert.equal(tone.ons, 1, 'one tone, switched on once: ' + JSON.stringify(tone.events));
    assert.equal(tone.events.length, 2, 'and off once');
    assert.ok(Math.abs(tone.events[0].pitch - BEEP_HZ) < 1e-6, `pitch ${tone.events[0].pitch}`);
    const sampleS = 1 / SAMPLE_RATE;
    const scheduled = tone.events[1].at - tone.events[0].at;
    assert.ok(Math.abs(scheduled - ticks * TICK_S) <= sampleS,
              `scheduled for ${scheduled} s, want ${ticks * TICK_S} s`);
    const sounded = (tone.last - tone.first + 1) / SAMPLE_RATE;
    assert.ok(Math.abs(sounded - ticks * TICK_S) <= 2 * sampleS,
              `sounded for ${sounded} s, want ${ticks * TICK_S} s`);
    assert.ok(Math.abs(tone.period / SAMPLE_RATE - 1 / BEEP_HZ) <= sampleS,
              `period ${tone.period} samples, want ${SAMPLE_RATE / BEEP_HZ}`);
    // The entry is blanked and asked for again.
    const diff = await h.waitForScreen(page, MENU);
    assert.deepEqual(diff, [], 'after the rejects:\n' + diff.join('\n'));
    await page.close();
  }
});

// A module file's code sections (docs/module-format.md): [form, offset,
// size, image size] each, the form 1 for an x86-64 shared object, 2 for a
// side module, and null for version 1's one section, whose bytes tell it.
function codeSections(b) {
  if (b.readUInt16LE(8) === 1) return [[null, b.readUInt32LE(44), b.readUInt32LE(48), b.readUInt32LE(52)]];
  const sections = [];
  for (let i = 0; i < b.readUInt32LE(44); ++i) {
    const at = 80 + 16 * i;
    sections.push([b.readUInt32LE(at), b.readUInt32LE(at + 4), b.readUInt32LE(at + 8), b.readUInt32LE(at + 12)]);
  }
  return sections;
}

function crc32(bytes) {
  let crc = 0xFFFFFFFF;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = (crc & 1) ? (0xEDB88320 ^ (crc >>> 1)) : (crc >>> 1);
  }
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

// The same module as a file of version 1 with the shared object alone: a
// file the terminal menu runs and this build must refuse (206).
function sharedObjectOnly(b) {
  const [, offset, size, image] = codeSections(b).find(([form]) => form === 1);
  const texts = b.subarray(b.readUInt32LE(56), b.readUInt32LE(56) + b.readUInt32LE(60));
  const head = Buffer.alloc(80);
  b.copy(head, 0, 0, 80);
  head.writeUInt16LE(1, 8);
  head.writeUInt16LE(80, 10);
  head.writeUInt32LE(80 + size + texts.length, 40);
  head.writeUInt32LE(80, 44);
  head.writeUInt32LE(size, 48);
  head.writeUInt32LE(image, 52);
  head.writeUInt32LE(80 + size, 56);
  head.writeUInt32LE(0, 76);
  const file = Buffer.concat([head, b.subarray(offset, offset + size), texts]);
  file.writeUInt32LE(crc32(file), 76);
  return file;
}

test('session 3 is handed off to its module, whose first screen shows; its F2 ends the program', async () => {
  // Served a file with both forms, as the terminal build writes them, the
  // page takes the side module from it.
  assert.deepEqual(codeSections(DUAL).map(([form]) => form), [1, 2], 'a shared object, then a side module');
  const page = await openMenu({ files: { 'MKD3.SMD': () => DUAL } });
  await page.keyboard.type('3');
  await page.keyboard.press('Enter');
  const heading = 'Session 3: The Three Gates';
  const col = Math.floor((80 - heading.length) / 2);
  const row2 = await h.waitForRow(page, 2, (t) => t.substr(col, heading.length) === heading);
  assert.equal(row2.substr(col, heading.length), heading, 'row 2: ' + row2);
  const cells = await h.readCells(page);
  assert.deepEqual([cells[1][col].fg, cells[1][col].bg], ['#ffff55', '#0000aa'], 'yellow on blue');
  await page.keyboard.press('F2');
  await page.keyboard.press('Enter');
  assert.equal(await h.waitForEnd(page), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a module missing or not downloaded reports 53, a damaged one 206; the plain words say which', async () => {
  const damaged = (bytes) => { const b = Buffer.from(bytes); b[200] ^= 0xFF; return b; };
  const cases = [
    ['missing', 'Error 53  at pgm-ctr: 624', /^MKD3\.SMD is not on the server \(HTTP 404\)\.$/],
    [500, 'Error 53  at pgm-ctr: 624', /^MKD3\.SMD could not be downloaded: HTTP 500\.$/],
    ['reset', 'Error 53  at pgm-ctr: 624', /^MKD3\.SMD could not be downloaded: the connection failed\.$/],
    [damaged, 'Error 206  at pgm-ctr: 624', /^MKD3\.SMD: /],
    // A file with no side module is no module to this build.
    [() => sharedObjectOnly(DUAL), 'Error 206  at pgm-ctr: 624', /^MKD3\.SMD: /],
  ];
  for (const [change, report, words] of cases) {
    const page = await openMenu({ files: { 'MKD3.SMD': change } });
    await page.keyboard.type('3');
    await page.keyboard.press('Enter');
    assert.equal(await h.waitForEnd(page), 1, 'a failure report ends with status 1');
    assert.equal((await h.rowText(page, 22)).trimEnd(), report, 'row 22');
    const shown = await page.$eval('#failure', (e) => e.textContent);
    assert.match(shown, words, 'the plain words under the screen');
    assert.doesNotMatch(shown, /\/tutorial/, 'the page\'s in-memory directory means nothing to a visitor');
    await page.close();
  }
});
