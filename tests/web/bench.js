// make bench-web: the browser build measured the way `make bench` measures
// the terminal build. Every timed figure is the median of repeated runs,
// taken in turns with its yardstick in the same browser, and is read as a
// ratio; the machine is shared, so nothing here is a pass or a fail.
//
//   node tests/web/bench.js [--runs N]      (default 40)
//
// Page load to painted menu: from navigation start to the moment xterm.js
// has parsed the write that completes the menu (checked cell by cell against
// the terminal tests' picture), in a fresh browser context each run (no
// cache). Yardsticks: the load event of a blank page from the same server,
// and of a page with xterm.js alone (its screen opened, nothing written).
// Also to the frame after that write, which the canvas renderer has drawn
// (its glyphs rasterised into its atlas).
// A key's echo: from the key event's time stamp to xterm.js having parsed
// the echo. Yardstick: a page that writes xterm.js's onData straight back.
// Sizes: the bytes the site serves, and their gzip -9 size; the program's
// also brotli's (quality 11), beside its budget. Memory: the JS
// heap in use (Chromium's metrics) beside the blank page's, the program's
// WebAssembly memory, and the whole browser's PSS with the menu painted
// beside the same with a blank page, with xterm.js alone, and with
// xterm.js's own renderer in place of the canvas one.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');
const h = require('./harness');

const runs = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=40').split('=')[1]);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The yardstick pages, served the same way from a scratch directory.
function yardstickSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mkd-web-bench-'));
  fs.writeFileSync(path.join(dir, 'blank.html'), '<!doctype html><title>blank</title>\n');
  fs.mkdirSync(path.join(dir, 'xterm'));
  for (const f of ['xterm.js', 'xterm.css']) fs.copyFileSync(path.join(h.SITE, 'xterm', f), path.join(dir, 'xterm', f));
  fs.writeFileSync(path.join(dir, 'echo.html'), `<!doctype html><title>echo</title>
<link rel="icon" href="data:,"><link rel="stylesheet" href="xterm/xterm.css"><div id="t"></div>
<script src="xterm/xterm.js"></script><script>
const term = new Terminal({ cols: 80, rows: 25 }); term.open(document.getElementById('t'));
const state = { writes: [], keys: [] };
document.addEventListener('keydown', (e) => state.keys.push(e.timeStamp), { capture: true });
term.onData((d) => term.write(d, () => state.writes.push({ at: performance.now() })));
term.focus(); window.mkd = { state, term };
</script>`);
  return dir;
}

function serve(dir) {
  const server = spawn('python3', [path.join(h.ROOT, 'web/serve.py'), dir, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve) => server.stdout.once('data', (l) => resolve({ server, url: l.toString().split('\n')[0].trim() })));
}

async function loadMenu(browser, url, expected) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const diff = await h.waitForScreen(page, expected);
  if (diff.length) throw new Error('the menu was not painted:\n' + diff.join('\n'));
  await page.waitForFunction(() => mkd.state.writes[mkd.state.writes.length - 1].drawn !== null);
  const [painted, drawn] = await page.evaluate(() => {
    const last = mkd.state.writes[mkd.state.writes.length - 1];
    return [last.at, last.drawn];
  });
  return { painted, drawn, context, page };
}

async function loadBlank(browser, url, name = 'blank.html') {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.goto(url + name, { waitUntil: 'load' });
  const loaded = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  return { loaded, context, page };
}

// Milliseconds from the key's event to the first write parsed after it.
async function echoTime(page, key) {
  const before = await page.evaluate(() => mkd.state.keys.length);
  await page.keyboard.press(key);
  await page.waitForFunction((n) => {
    const k = mkd.state.keys[mkd.state.keys.length - 1];
    return mkd.state.keys.length > n && mkd.state.writes.some((w) => w.at >= k);
  }, { polling: 1 }, before);
  return page.evaluate(() => {
    const k = mkd.state.keys[mkd.state.keys.length - 1];
    return mkd.state.writes.find((w) => w.at >= k).at - k;
  });
}

// PSS in kB of a process and all its descendants (smaps_rollup, as `make
// bench` reads a process's memory): the whole browser, so a page's figure is
// read against the same browser showing a blank page.
function treePss(root) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (e) { /* gone */ }
  }
  const inTree = (pid) => { for (let p = pid; p > 1; p = parent.get(p)) if (p === root) return true; return false; };
  let total = 0;
  for (const pid of parent.keys()) {
    if (!inTree(pid)) continue;
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return total;
}

// A fresh browser with only `url` open, settled for a second. `painted`:
// the menu's picture, waited for. `withoutCanvas`: xterm.js's canvas
// renderer answered 404, so the page runs on xterm.js's own renderer
// (against the same with every file served, the canvas renderer's share);
// both with requests intercepted (`intercept`), which costs the same in each.
async function browserPss(url, painted, { intercept = false, withoutCanvas = false } = {}) {
  const { browser, profile } = await h.startBrowser();
  try {
    const page = await browser.newPage();
    if (intercept) {
      await page.setRequestInterception(true);
      page.on('request', (r) => (withoutCanvas && /addon-canvas\.js/.test(r.url())
        ? r.respond({ status: 404, body: 'not here' }) : r.continue()));
    }
    await page.goto(url, { waitUntil: 'load' });
    if (painted) await h.waitForScreen(page, painted);
    await sleep(1000);
    return treePss(browser.process().pid);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function heapUsed(page) {
  const metrics = await page.metrics();
  return metrics.JSHeapUsedSize;
}

// The program's download, gzip -9, at most: it exports the parts of the C
// and C++ libraries a session module may use (web/module_library.txt).
// Exporting none of them gave 114 KiB, all of them (-sMAIN_MODULE=1) 862.
const PROGRAM_BUDGET_GZIP = 160 * 1024;
const PROGRAM_FILES = { 'program (wasm)': ['malkoridan-menu.wasm'],
                        'program (script, worker)': ['malkoridan-menu.js', 'malkoridan-menu.worker.js'] };

function compressed(bytes) {
  return { gz: zlib.gzipSync(bytes, { level: 9 }).length,
           br: zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length };
}

// Rows of [name, bytes, gzip, brotli] for the program's files, and the whole.
function programSizes() {
  const rows = [];
  const total = [0, 0, 0];
  for (const [name, files] of Object.entries(PROGRAM_FILES)) {
    const row = [0, 0, 0];
    for (const f of files) {
      const bytes = fs.readFileSync(path.join(h.SITE, f));
      const { gz, br } = compressed(bytes);
      [bytes.length, gz, br].forEach((v, i) => { row[i] += v; total[i] += v; });
    }
    rows.push([name, ...row]);
  }
  rows.push(['the program', ...total]);
  return rows;
}

function sizes() {
  const groups = {
    ...PROGRAM_FILES,
    'page (html with the program\'s worker\'s script, css, page.js, its service worker)': ['index.html', 'page.css', 'page.js', 'isolation.js'],
    'xterm.js (script, css)': ['xterm/xterm.js', 'xterm/xterm.css'],
    'xterm.js\'s canvas renderer': ['xterm/addon-canvas.js'],
    'eight session modules': [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `modules/MKD${n}.SMD`),
  };
  const rows = [];
  let total = 0, totalGz = 0;
  for (const [name, files] of Object.entries(groups)) {
    let raw = 0, gz = 0;
    for (const f of files) {
      const bytes = fs.readFileSync(path.join(h.SITE, f));
      raw += bytes.length;
      gz += compressed(bytes).gz;
    }
    total += raw;
    totalGz += gz;
    rows.push([name, raw, gz]);
  }
  rows.push(['all of it', total, totalGz]);
  return rows;
}

(async () => {
  const site = await h.Site.start();
  const yardDir = yardstickSite();
  const yard = await serve(yardDir);
  const expected = h.expectedScreen();
  const loads = [], drawnLoads = [], blanks = [], xtermLoads = [], echoes = [], rawEchoes = [], pssMenu = [], pssBlank = [], pssEcho = [], pssCanvas = [],
    pssNoCanvas = [];
  let heapMenu = 0, heapBlank = 0, wasmBytes = 0;
  const workerHeaps = [];
  try {
    for (let i = 0; i < runs; ++i) {
      const m = await loadMenu(site.browser, site.url, expected);
      loads.push(m.painted);
      drawnLoads.push(m.drawn);
      if (i === 0) heapMenu = await heapUsed(m.page);
      await m.context.close();
      const b = await loadBlank(site.browser, yard.url);
      blanks.push(b.loaded);
      if (i === 0) heapBlank = await heapUsed(b.page);
      await b.context.close();
      const x = await loadBlank(site.browser, yard.url, 'echo.html');
      xtermLoads.push(x.loaded);
      await x.context.close();
    }
    const menuPage = await site.open();
    await h.waitForScreen(menuPage, expected);
    wasmBytes = await menuPage.evaluate(() => mkd.memoryBytes());
    // The program's workers, each a JavaScript context of its own: their JS
    // heaps (the shared WebAssembly memory is counted once, above).
    for (const worker of menuPage.workers()) {
      const usage = await worker.client.send('Runtime.getHeapUsage');
      workerHeaps.push(usage.usedSize);
    }
    const echoPage = await site.browser.newPage();
    await echoPage.goto(yard.url + 'echo.html', { waitUntil: 'load' });
    // Each in front when it is measured, as a user's tab would be.
    for (let i = 0; i < runs; ++i) {
      await menuPage.bringToFront();
      echoes.push(await echoTime(menuPage, '1'));
      await echoTime(menuPage, 'Backspace');
      await echoPage.bringToFront();
      rawEchoes.push(await echoTime(echoPage, '1'));
      await sleep(2);
    }
    await menuPage.close();
    await echoPage.close();
    for (let i = 0; i < 5; ++i) {
      pssMenu.push(await browserPss(site.url, expected));
      pssBlank.push(await browserPss(yard.url + 'blank.html', null));
      pssEcho.push(await browserPss(yard.url + 'echo.html', null));
      pssCanvas.push(await browserPss(site.url, expected, { intercept: true }));
      pssNoCanvas.push(await browserPss(site.url, expected, { intercept: true, withoutCanvas: true }));
    }
  } finally {
    yard.server.kill('SIGTERM');
    fs.rmSync(yardDir, { recursive: true, force: true });
    await site.stop();
  }
  const ms = (x) => x.toFixed(1) + ' ms';
  const kb = (x) => (x / 1024).toFixed(1) + ' KiB';
  console.log(`Browser build, ${runs} runs each, medians (Chromium ${await chromiumVersion()})\n`);
  console.log('| figure | menu | yardstick | ratio |');
  console.log('|---|---|---|---|');
  console.log(`| page load to painted menu / blank page's load | ${ms(median(loads))} | ${ms(median(blanks))} | ${(median(loads) / median(blanks)).toFixed(2)} |`);
  console.log(`| page load to painted menu / xterm.js page's load | ${ms(median(loads))} | ${ms(median(xtermLoads))} | ${(median(loads) / median(xtermLoads)).toFixed(2)} |`);
  console.log(`| page load to the menu's first frame drawn (the canvas renderer draws its glyphs) / xterm.js page's load | ${ms(median(drawnLoads))} | ${ms(median(xtermLoads))} | ${(median(drawnLoads) / median(xtermLoads)).toFixed(2)} |`);
  console.log(`| a key's echo / xterm.js echoing onData itself | ${ms(median(echoes))} | ${ms(median(rawEchoes))} | ${(median(echoes) / median(rawEchoes)).toFixed(2)} |`);
  console.log(`| JS heap in use (first run) / blank page | ${kb(heapMenu)} | ${kb(heapBlank)} | ${(heapMenu / heapBlank).toFixed(1)} |`);
  console.log(`| WebAssembly memory (reserved, fixed) | ${kb(wasmBytes || 0)} | | |`);
  const workersHeap = workerHeaps.reduce((a, b) => a + b, 0);
  console.log(`| JS heap in use, the program's ${workerHeaps.length} workers together | ${kb(workersHeap)} | | |`);
  const mb = (x) => (x / 1024).toFixed(1) + ' MiB';
  console.log(`| whole browser's PSS, menu painted / blank page (5 fresh browsers) | ${mb(median(pssMenu))} | ${mb(median(pssBlank))} | +${mb(median(pssMenu) - median(pssBlank))} |`);
  console.log(`| whole browser's PSS, menu painted / xterm.js echo page | ${mb(median(pssMenu))} | ${mb(median(pssEcho))} | +${mb(median(pssMenu) - median(pssEcho))} |`);
  console.log(`| whole browser's PSS, menu painted / xterm.js's own renderer in place of the canvas one (its share) | ${mb(median(pssCanvas))} | ${mb(median(pssNoCanvas))} | +${mb(median(pssCanvas) - median(pssNoCanvas))} |`);
  console.log('\n| served file set | bytes | gzip -9 |');
  console.log('|---|---|---|');
  for (const [name, raw, gz] of sizes()) console.log(`| ${name} | ${kb(raw)} | ${kb(gz)} |`);
  console.log('\n| the program\'s download | bytes | gzip -9 | brotli 11 | budget (gzip -9) |');
  console.log('|---|---|---|---|---|');
  for (const [name, raw, gz, br] of programSizes()) {
    const budget = name === 'the program'
      ? `${kb(PROGRAM_BUDGET_GZIP)}: ${gz <= PROGRAM_BUDGET_GZIP ? 'within' : 'OVER'}` : '';
    console.log(`| ${name} | ${kb(raw)} | ${kb(gz)} | ${kb(br)} | ${budget} |`);
  }
})().catch((e) => { console.error(e); process.exit(1); });

async function chromiumVersion() {
  const { execFileSync } = require('node:child_process');
  try { return execFileSync('chromium', ['--version'], { encoding: 'utf8' }).trim().replace(/^Chromium /, ''); } catch (e) { return '?'; }
}
