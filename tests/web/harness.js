// The browser test's harness: the site served on 127.0.0.1 by web/serve.py,
// Debian's chromium driven by puppeteer-core, and readers of what the page
// shows (xterm.js's cells) and what it sounded (the WebAudio schedule).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const ROOT = path.resolve(__dirname, '../..');
const SITE = process.env.MKD_WEB_SITE || path.join(ROOT, 'build-web');
// The browser test's own module files (tests/web/modules), outside the site.
const TEST_MODULES = process.env.MKD_WEB_TEST_MODULES || path.join(ROOT, 'build-web-cmake/test-modules');
const EXPECTED_SCREEN = process.env.MKD_EXPECTED_SCREEN || path.join(ROOT, 'build/tools/expected-screen');

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) { /* next */ }
  }
  throw new Error('chromium is not on PATH (tools/install-deps.sh web-browser installs it)');
}

// The server on a free port; resolves with its address once it listens.
function startServer() {
  const server = spawn('python3', [path.join(ROOT, 'web/serve.py'), SITE, '0'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error('serve.py ended with ' + code)));
    server.stdout.once('data', (line) => resolve({ server, url: line.toString().split('\n')[0].trim() }));
  });
}

// A static server that sets no headers of its own (no isolation, no cache
// rules), as ordinary static hosting does. Resolves with {server, url}.
function startPlainServer(dir = SITE) {
  const http = require('node:http');
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                  '.wasm': 'application/wasm' };
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.join(dir, name.endsWith('/') ? name + 'index.html' : name);
    if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

// `scale`: a real device pixel ratio for the whole browser, with its window
// `size` (emulated ratios do not reach the canvas's device pixel size).
async function startBrowser({ scale = null, size = [1280, 800] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mkd-web-profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`, '--autoplay-policy=no-user-gesture-required'];
  if (scale) args.push(`--force-device-scale-factor=${scale}`, `--window-size=${size[0]},${size[1]}`);
  // The sandbox cannot start as root; anyone else keeps it.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args,
                                           userDataDir: profile, ...(scale ? { defaultViewport: null } : {}) });
  return { browser, profile };
}

class Site {
  static async start() {
    const site = new Site();
    Object.assign(site, await startServer());
    Object.assign(site, await startBrowser());
    return site;
  }
  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) {
      this.server.removeAllListeners('exit');
      this.server.kill('SIGTERM');
    }
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }
  // A fresh page on the menu. `files` changes what the page's file fetches
  // get: {name: 'missing'} answers 404, {name: 500} that status, {name:
  // 'reset'} drops the connection, {name: {delay: ms}} answers late, {name:
  // fn} serves fn(bytes) (a module's).
  // `browser`: another one than the site's own (viewport null: its window's).
  async open({ files = {}, viewport = { width: 1024, height: 768 }, url = this.url, device = null,
               beforeLoad = null, browser = this.browser } = {}) {
    const page = await browser.newPage();
    if (device) await page.emulate(device); else if (viewport) await page.setViewport(viewport);
    if (beforeLoad) await beforeLoad(page);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.errors = errors;
    if (Object.keys(files).length) {
      await page.setRequestInterception(true);
      page.on('request', async (request) => {
        const name = path.basename(new URL(request.url()).pathname);
        const change = files[name];
        if (change === undefined) return request.continue();
        if (change === 'missing') return request.respond({ status: 404, body: 'not here' });
        if (typeof change === 'number') return request.respond({ status: change, body: 'no' });
        if (change === 'reset') return request.abort('connectionreset');
        if (change.delay) return setTimeout(() => request.continue(), change.delay);
        const bytes = fs.readFileSync(path.join(SITE, 'modules', name));
        return request.respond({ status: 200, contentType: 'application/octet-stream',
                                 headers: { 'Cross-Origin-Resource-Policy': 'same-origin' },
                                 body: Buffer.from(change(bytes)) });
      });
    }
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.mkd && window.mkd.state.phase !== 'loading', { timeout: 20000 });
    return page;
  }
}

// The expected picture, from the same model the terminal tests use.
function expectedScreen(typed = '') {
  const args = typed === '' ? [] : [typed];
  return JSON.parse(execFileSync(EXPECTED_SCREEN, args, { encoding: 'utf8' }));
}

// xterm.js's cells as {ch, fg, bg, blink}, colours resolved to "#rrggbb"
// (24-bit as sent, palette entries and defaults through the page's theme).
function readCells(page) {
  return page.evaluate(() => {
    const { term } = window.mkd;
    if (!term) return [];  // the screen is not set up yet
    const theme = term.options.theme;
    const palette = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
    const named = (i) => (i < 8 ? theme[palette[i]]
      : theme['bright' + palette[i - 8][0].toUpperCase() + palette[i - 8].slice(1)]);
    const hex = (n) => '#' + n.toString(16).padStart(6, '0');
    const colour = (cell, fg) => {
      if (fg ? cell.isFgRGB() : cell.isBgRGB()) return hex(fg ? cell.getFgColor() : cell.getBgColor());
      if (fg ? cell.isFgPalette() : cell.isBgPalette()) return named(fg ? cell.getFgColor() : cell.getBgColor());
      return fg ? theme.foreground : theme.background;
    };
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < term.rows; ++y) {
      const line = buffer.getLine(buffer.viewportY + y);
      const row = [];
      for (let x = 0; x < term.cols; ++x) {
        const cell = line.getCell(x);
        const inverse = cell.isInverse() !== 0;
        let fg = colour(cell, true), bg = colour(cell, false);
        if (inverse) [fg, bg] = [bg, fg];
        row.push({ ch: cell.getChars() || ' ', fg, bg, blink: cell.isBlink() !== 0 });
      }
      rows.push(row);
    }
    return rows;
  });
}

// Cell differences as readable lines (the first dozen); empty when equal.
// A blank's glyph colour and blink cannot be seen: glyph and background only.
function differences(expected, got) {
  const out = [];
  let count = 0;
  if (got.length !== expected.length) return [`${got.length} rows, want ${expected.length}`];
  expected.forEach((row, y) => {
    if (got[y].length !== row.length) {
      out.push(`row ${y + 1}: ${got[y].length} columns, want ${row.length}`);
      return;
    }
    row.forEach((want, x) => {
      const cell = got[y][x];
      const same = cell.ch === want.ch && cell.bg === want.bg &&
                   (want.blank || (cell.fg === want.fg && cell.blink === want.blink));
      if (!same && ++count <= 12) {
        out.push(`(${y + 1},${x + 1}) want ${JSON.stringify(want)} got ${JSON.stringify(cell)}`);
      }
    });
  });
  if (count > 12) out.push(`... ${count} cells differ`);
  return out;
}

// Waits until the page's screen equals `expected`; the last differences on
// a time-out.
async function waitForScreen(page, expected, timeout = 10000) {
  const end = Date.now() + timeout;
  let diff;
  for (;;) {
    diff = differences(expected, await readCells(page));
    if (diff.length === 0 || Date.now() > end) return diff;
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function rowText(page, row) {
  return page.evaluate((y) => {
    const b = window.mkd.term.buffer.active;
    return b.getLine(b.viewportY + y - 1).translateToString(false);
  }, row);
}

async function waitForRow(page, row, predicate, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const text = await rowText(page, row);
    if (predicate(text) || Date.now() > end) return text;
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function waitForEnd(page, timeout = 10000) {
  await page.waitForFunction(() => window.mkd.state.phase === 'ended', { timeout });
  return page.evaluate(() => window.mkd.state.status);
}

module.exports = { Site, startBrowser, startPlainServer, expectedScreen, readCells, differences, waitForScreen, rowText, waitForRow, waitForEnd, ROOT, SITE,
                   TEST_MODULES };
