// The page around the program, as visitors meet it: a static host that sets
// no headers, the frame's lines as drawn, the loading line and keys typed
// meanwhile, the keyboard's focus, the end panel, what a visitor is told
// when a file is missing, a screen reader's view, a phone, a huge paste.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { KnownDevices } = require('puppeteer-core');
const h = require('./harness');

let site;
before(async () => { site = await h.Site.start(); });
after(async () => { if (site) await site.stop(); });

const MENU = h.expectedScreen();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openMenu(options) {
  const page = await site.open(options);
  const diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'the menu as painted:\n' + diff.join('\n'));
  return page;
}

const endPanel = (page) => page.evaluate(() => {
  const e = document.getElementById('ended');
  return e.hidden ? null : e.innerText;
});

test('served with no headers at all, the page isolates itself after one reload and paints the menu', async () => {
  const plain = await h.startPlainServer();
  try {
    const context = await site.browser.createBrowserContext();
    const page = await context.newPage();
    let loads = 0;
    page.on('load', () => { ++loads; });
    await page.goto(plain.url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.mkd && mkd.state.phase === 'running', { timeout: 20000 });
    const diff = await h.waitForScreen(page, MENU);
    assert.deepEqual(diff, [], 'the menu as painted:\n' + diff.join('\n'));
    assert.equal(await page.evaluate(() => crossOriginIsolated), true);
    await sleep(1000);
    assert.equal(loads, 2, 'one reload, no more');
    // The next visit is isolated from its first load.
    await page.goto(plain.url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.mkd && mkd.state.phase === 'running', { timeout: 20000 });
    assert.equal(loads, 3);
    await context.close();
  } finally {
    plain.server.close();
  }
});

test('where the page cannot isolate itself it says what the server must send, and never reloads in a loop', async () => {
  // A site whose service worker serves the files as they are: the reload
  // cannot help.
  const useless = fs.mkdtempSync(path.join(os.tmpdir(), 'mkd-web-site-'));
  fs.cpSync(h.SITE, useless, { recursive: true });
  fs.writeFileSync(path.join(useless, 'isolation.js'),
                   "self.addEventListener('fetch', (e) => e.respondWith(fetch(e.request)));\n");
  const plain = await h.startPlainServer();
  const uselessServer = await h.startPlainServer(useless);
  const noWorkers = (page) => page.evaluateOnNewDocument(() => { delete Navigator.prototype.serviceWorker; });
  const cases = [
    ['no service worker', plain.url, noWorkers, /no service worker/],
    ['opened from a file', 'file://' + path.join(h.SITE, 'index.html'), null, /Opened from a file/],
    ['a worker that does not isolate', uselessServer.url, null, /could not isolate itself/],
  ];
  try {
    for (const [name, url, beforeLoad, why] of cases) {
      const context = await site.browser.createBrowserContext();
      const page = await context.newPage();
      if (beforeLoad) await beforeLoad(page);
      let loads = 0;
      page.on('load', () => { ++loads; });
      await page.goto(url, { waitUntil: 'load' });
      await page.waitForFunction(() => window.mkd && mkd.state.phase === 'failed', { timeout: 10000 });
      const words = await endPanel(page);
      assert.match(words, why, name);
      assert.match(words, /Cross-Origin-Opener-Policy: same-origin/, name);
      assert.match(words, /Cross-Origin-Embedder-Policy: require-corp/, name);
      assert.match(words, /make serve-web/, name);
      await sleep(1000);
      assert.ok(loads <= 2, `${name}: ${loads} loads`);
      await context.close();
    }
  } finally {
    plain.server.close();
    uselessServer.server.close();
    fs.rmSync(useless, { recursive: true, force: true });
  }
});

// The screen's pixels, read back from a screenshot, and the cells' places.
async function screenPixels(page) {
  const shot = await page.screenshot({ encoding: 'base64' });
  return page.evaluate(async (png) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + png;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const scale = image.width / innerWidth;
    const box = document.querySelector('#screen .xterm-screen').getBoundingClientRect();
    return { width: image.width, height: image.height, scale,
             box: { left: box.left, top: box.top, width: box.width, height: box.height },
             data: Array.from(ctx.getImageData(0, 0, image.width, image.height).data) };
  }, shot);
}

const DOWN = '┌┬├┼│┐┤╔╗║╠╣╦╬╟╢';
const UP = '└┴├┼│┘┤╚╝║╠╣╩╬╟╢';

test('the frame\'s and the entry box\'s vertical lines are joined across rows at any size and pixel ratio', async () => {
  const sizes = [[800, 600, 1], [1920, 1080, 1], [1280, 800, 2], [1000, 700, 1.5]];
  for (const [width, height, deviceScaleFactor] of sizes) {
    // A ratio other than 1 is the browser's own, as on such a display.
    const scaled = deviceScaleFactor === 1 ? null : await h.startBrowser({ scale: deviceScaleFactor, size: [width, height] });
    const page = await openMenu(scaled ? { browser: scaled.browser, viewport: null } : { viewport: { width, height } });
    await page.evaluate(() => mkd.term.options.cursorBlink = false);
    await sleep(300);
    const cells = await h.readCells(page);
    const shot = await screenPixels(page);
    const cw = shot.box.width / 80 * shot.scale, ch = shot.box.height / 25 * shot.scale;
    const x0 = shot.box.left * shot.scale, y0 = shot.box.top * shot.scale;
    const pixel = (x, y) => {
      const i = (Math.round(y) * shot.width + Math.round(x)) * 4;
      return [shot.data[i], shot.data[i + 1], shot.data[i + 2]];
    };
    const hex = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
    const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
    let joins = 0;
    const gaps = [];
    for (let row = 0; row < 24; ++row) {
      for (let col = 0; col < 80; ++col) {
        if (!DOWN.includes(cells[row][col].ch) || !UP.includes(cells[row + 1][col].ch)) continue;
        const bg = hex(cells[row][col].bg);
        // The line's strokes: the pixels of the glyph's colour across the
        // upper cell, below its middle (where a corner's or a tee's
        // horizontal line is).
        const midY = y0 + (row + 0.75) * ch;
        const across = [];
        for (let x = Math.ceil(x0 + col * cw); x < x0 + (col + 1) * cw - 0.5; ++x) {
          across.push([x, distance(pixel(x, midY), bg)]);
        }
        const strongest = Math.max(...across.map(([, d]) => d));
        const strokes = across.filter(([, d]) => d >= Math.max(80, strongest * 0.7)).map(([x]) => x);
        assert.ok(strokes.length > 0, `${width} x ${height} at ${deviceScaleFactor}x: a line at row ${row + 1} ` +
                  `column ${col + 1}: ${JSON.stringify(across)}`);
        // Down through the row boundary into the cell below.
        for (const x of strokes) {
          for (let y = Math.ceil(midY); y <= y0 + (row + 1.25) * ch; ++y) {
            if (distance(pixel(x, y), bg) < 40) { gaps.push(`(${row + 1},${col + 1}) x ${x} y ${y}`); break; }
          }
        }
        ++joins;
      }
    }
    assert.ok(joins >= 24, `the frame has vertical joins: ${joins}`);
    assert.deepEqual(gaps.slice(0, 8), [], `${width} x ${height} at ${deviceScaleFactor}x: background in the lines`);
    await page.close();
    if (scaled) {
      await scaled.browser.close();
      fs.rmSync(scaled.profile, { recursive: true, force: true });
    }
  }
});

test('while loading a line says so, and keys typed before the program is up reach it', async () => {
  const slow = { delay: 1500 };
  const page = await site.browser.newPage();
  await page.setViewport({ width: 1024, height: 768 });
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const name = path.basename(new URL(r.url()).pathname);
    if (['xterm.js', 'malkoridan-menu.js'].includes(name)) setTimeout(() => r.continue(), slow.delay);
    else r.continue();
  });
  await page.goto(site.url, { waitUntil: 'domcontentloaded' });
  const line = await page.$eval('#status', (e) => ({ text: e.textContent, visible: e.offsetHeight > 0 }));
  assert.match(line.text, /^Loading the tutorial/);
  assert.ok(line.visible, 'the loading line shows');
  assert.equal(await page.evaluate(() => mkd.term), null, 'before the screen is there');
  await page.keyboard.type('1');  // before xterm.js
  await page.waitForFunction(() => mkd.term !== null, { timeout: 10000 });
  await page.keyboard.type('4');
  await page.waitForFunction(() => mkd.state.phase === 'running', { timeout: 20000 });
  const diff = await h.waitForScreen(page, h.expectedScreen('14'));
  assert.deepEqual(diff, [], 'the entry holds both keys:\n' + diff.join('\n'));
  assert.equal(await page.$eval('#status', (e) => e.textContent), '', 'the line is gone');
  await page.close();
});

test('the keyboard: browser keys go to the browser, a click anywhere gives the screen the keys back, the end focuses Start again', async () => {
  const page = await openMenu({ viewport: { width: 1400, height: 700 } });
  // What the page did with each key: left to the browser, or taken.
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener('keydown', (e) => {
      window.seen.push({ key: e.key, ctrl: e.ctrlKey, alt: e.altKey, taken: e.defaultPrevented });
      e.preventDefault();  // so that this test's page stays as it is
    });
  });
  const browserKeys = [['F5'], ['Control', 'KeyR'], ['Control', 'KeyF'], ['Control', 'KeyL'], ['F11'],
                       ['F12'], ['Control', 'KeyP'], ['Alt', 'ArrowLeft']];
  for (const keys of browserKeys) {
    for (const k of keys) await page.keyboard.down(k);
    for (const k of [...keys].reverse()) await page.keyboard.up(k);
  }
  const seen = await page.evaluate(() => window.seen);
  const taken = seen.filter((e) => e.taken && !['Control', 'Alt'].includes(e.key));
  assert.deepEqual(taken, [], 'no browser key is swallowed');
  assert.equal(seen.filter((e) => !['Control', 'Alt'].includes(e.key)).length, browserKeys.length);
  const diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'and none reached the entry:\n' + diff.join('\n'));

  // A click in the margin leaves the keys with the screen; a lost focus shows.
  await page.evaluate(() => mkd.term.blur());
  assert.equal(await page.$eval('#unfocused', (e) => !e.hidden), true, 'a lost focus is visible');
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.activeElement === mkd.term.textarea), true);
  assert.equal(await page.$eval('#unfocused', (e) => !e.hidden), false);
  await page.keyboard.type('5');
  const typed = await h.waitForScreen(page, h.expectedScreen('5'));
  assert.deepEqual(typed, [], 'typed after the click:\n' + typed.join('\n'));

  // The end: the keyboard is on Start again, and Enter there starts again.
  await page.keyboard.press('Escape');
  await page.keyboard.press('F2');
  await page.keyboard.press('Enter');
  assert.equal(await h.waitForEnd(page), 0);
  await page.waitForSelector('#ended:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'again');
  await page.evaluate(() => { window.seen = null; });
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.keyboard.press('Enter')]);
  const again = await h.waitForScreen(page, MENU);
  assert.deepEqual(again, [], 'started again:\n' + again.join('\n'));
  await page.close();
});

test('the end panel never covers the screen, and its words stay readable', async () => {
  for (const [width, height] of [[800, 600], [1920, 1080], [1280, 500], [420, 300]]) {
    const page = await openMenu({ viewport: { width, height }, files: { 'MKD3.SMD': 'missing' } });
    await page.keyboard.type('3');
    await page.keyboard.press('Enter');
    assert.equal(await h.waitForEnd(page), 1);
    await page.waitForSelector('#ended:not([hidden])');
    await sleep(100);
    const got = await page.evaluate(() => {
      const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
      const panel = document.getElementById('ended');
      const style = getComputedStyle(panel);
      return { screen: r(document.querySelector('#screen .xterm-screen')), panel: r(panel),
               words: r(document.getElementById('failure')), colour: style.color, background: style.backgroundColor,
               w: innerWidth, h: innerHeight };
    });
    const [sl, st, sr, sb] = got.screen, [pl, pt, pr, pb] = got.panel;
    const overlap = pl < sr - 0.5 && sl < pr - 0.5 && pt < sb - 0.5 && st < pb - 0.5;
    assert.ok(!overlap, `${width} x ${height}: panel ${got.panel} over screen ${got.screen}`);
    for (const box of [got.screen, got.words]) {
      assert.ok(box[0] >= -0.5 && box[1] >= -0.5 && box[2] <= got.w + 0.5 && box[3] <= got.h + 0.5,
                `${width} x ${height}: ${box} inside the window`);
    }
    assert.equal(got.background, 'rgb(0, 0, 0)');
    assert.equal(got.colour, 'rgb(221, 221, 221)', 'light words on black');
    assert.equal((await h.rowText(page, 22)).trimEnd(), 'Error 53  at pgm-ctr: 624', 'the report stays on the screen');
    await page.close();
  }
});

test('a file of the page that is missing gets plain words within seconds, naming it', async () => {
  const cases = [
    ['xterm.js', /terminal widget \(xterm\/xterm\.js\) could not be downloaded/],
    ['malkoridan-menu.js', /program \(malkoridan-menu\.js\) could not be downloaded/],
    ['malkoridan-menu.wasm', /program \(malkoridan-menu\.wasm\) could not be downloaded: HTTP 404/],
    ['malkoridan-menu.worker.js', /worker \(malkoridan-menu\.worker\.js\) could not be started/],
  ];
  for (const [file, words] of cases) {
    const began = Date.now();
    const page = await site.open({ files: { [file]: 'missing' } });
    await page.waitForFunction(() => mkd.state.phase === 'failed', { timeout: 5000 });
    assert.ok(Date.now() - began < 5000);
    const shown = await endPanel(page);
    assert.match(shown, /^The tutorial could not start\./, file);
    assert.match(shown, words, file);
    await page.close();
  }
});

test('a screen reader reads the rows, hears a refused entry and the end, and axe finds nothing serious', async () => {
  const page = await openMenu();
  // The rows' tree follows the screen a moment later.
  let texts = [];
  for (let tries = 0; tries < 40 && !texts.some((t) => t.includes('Enter the Session')); ++tries) {
    const tree = await page.accessibility.snapshot({ interestingOnly: false });
    texts = [];
    const walk = (node) => { if (node.name) texts.push(node.name); (node.children || []).forEach(walk); };
    walk(tree);
    await sleep(50);
  }
  assert.ok(texts.some((t) => t.includes('MALKORIDAN  TUTORIAL')), 'row 2 is in the tree');
  assert.ok(texts.some((t) => t.includes('Enter the Session Number of your choice')), 'row 23 is in the tree');

  const axe = async () => {
    await page.addScriptTag({ path: require.resolve('axe-core') });
    const result = await page.evaluate(() => axe.run(document));
    return result.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  };
  assert.deepEqual(await axe(), [], 'the menu');

  await page.keyboard.type('9');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => mkd.state.announced.some((t) => /not accepted/.test(t)), { timeout: 5000 });
  await page.keyboard.press('F2');
  await page.keyboard.press('Enter');
  await h.waitForEnd(page);
  await page.waitForSelector('#ended:not([hidden])');
  const end = await page.$eval('#ended', (e) => [e.getAttribute('role'), e.innerText]);
  assert.equal(end[0], 'alert', 'the end is announced');
  assert.match(end[1], /The tutorial has ended\./);
  assert.deepEqual(await axe(), [], 'the end');
  await page.close();
});

test('on a phone a touch ends the program, by the F2 key or the "2EXIT" label; the entry asks for the numeric keyboard', async () => {
  // The bottom row's "2EXIT": columns 9 to 16 of row 25.
  const tapLabel = async (page) => {
    const box = await page.$eval('#screen .xterm-screen', (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
    await page.touchscreen.tap(box[0] + box[2] * 11.5 / 80, box[1] + box[3] * 24.5 / 25);
  };
  const tapKey = (page) => page.tap('[data-key="F2"]');
  for (const [name, pressF2] of [['the F2 key', tapKey], ['the 2EXIT label', tapLabel]]) {
    const page = await openMenu({ device: KnownDevices['iPhone 13'] });
    const got = await page.evaluate(() => {
      const keys = document.getElementById('keys');
      const box = document.querySelector('#screen .xterm-screen').getBoundingClientRect();
      return { keys: !keys.hidden && keys.offsetHeight > 0, inputmode: mkd.term.textarea.getAttribute('inputmode'),
               bottom: box.bottom, keysTop: keys.getBoundingClientRect().top, h: visualViewport.height };
    });
    assert.equal(got.keys, true, 'the touch keys show');
    assert.equal(got.inputmode, 'numeric');
    assert.ok(got.bottom <= got.keysTop + 0.5 && got.keysTop < got.h, `screen above the keys, both in view: ${JSON.stringify(got)}`);
    await page.tap('#screen');
    await pressF2(page);
    assert.equal(await page.evaluate(() => mkd.state.phase), 'running', `${name}: F2 alone does not end`);
    await page.tap('[data-key="Enter"]');
    assert.equal(await h.waitForEnd(page), 0, `ended by touch on ${name}`);
    await page.close();
  }
});

test('on a phone with the touch keyboard up, where iOS scrolls the visual viewport down the page, the screen and its keys are in view', async () => {
  // Chromium's emulation has no touch keyboard and, headless, does not move
  // the visual viewport (neither a pinch nor a pan does): the visual
  // viewport reports what iOS's does with the keyboard up on an iPhone 13,
  // 508 px high, 336 px down the page, and tells the page as iOS does.
  const page = await openMenu({ device: KnownDevices['iPhone 13'] });
  const view = { top: 336, height: 508 };
  await page.evaluate(({ top, height }) => {
    Object.defineProperty(visualViewport, 'offsetTop', { get: () => top });
    Object.defineProperty(visualViewport, 'pageTop', { get: () => top });
    Object.defineProperty(visualViewport, 'height', { get: () => height });
    visualViewport.dispatchEvent(new Event('resize'));
    visualViewport.dispatchEvent(new Event('scroll'));
  }, view);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const got = await page.evaluate(() => {
    const box = (e) => { const b = e.getBoundingClientRect(); return { top: b.top, bottom: b.bottom }; };
    return { screen: box(document.querySelector('#screen .xterm-screen')), keys: box(document.getElementById('keys')) };
  });
  const inView = (b) => b.top >= view.top - 0.5 && b.bottom <= view.top + view.height + 0.5;
  assert.ok(inView(got.screen) && inView(got.keys) && got.screen.bottom <= got.keys.top + 0.5,
            `screen above the keys, both in the visual viewport ${JSON.stringify(view)}: ${JSON.stringify(got)}`);
  await page.tap('[data-key="F2"]');
  await page.tap('[data-key="Enter"]');
  assert.equal(await h.waitForEnd(page), 0, 'the keys still work where they are shown');
  await page.close();
});

test('a paste of 8 MB is taken in bounded pieces: the program runs on and F2 Enter ends it', async () => {
  const page = await openMenu();
  await page.evaluate(() => mkd.term.paste('1'.repeat(8 << 20)));
  // What fits is typed, the rest dropped with one beep; keys typed while
  // the backlog is full are dropped too, so the test waits for it to go.
  await page.waitForFunction(() => mkd.speaker.events.length >= 2, { timeout: 10000 });
  await sleep(500);
  await page.keyboard.press('Escape');
  await page.keyboard.press('F2');
  await page.keyboard.press('Enter');
  assert.equal(await h.waitForEnd(page, 20000), 0, 'the orderly end');
  assert.equal(await page.evaluate(() => mkd.state.phase), 'ended');
  assert.deepEqual(page.errors, []);
  await page.close();
});
