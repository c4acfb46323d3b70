// web/serve.py as `make serve-web` runs it, and what a second visit asks of
// a server: the page alone, every other file from the cache.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const h = require('./harness');

function serve(port, options = []) {
  const child = spawn('python3', [path.join(h.ROOT, 'web/serve.py'), ...options, h.SITE, String(port)],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, ...out })));
  return { child, out, ended };
}

async function waitFor(predicate, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!predicate() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return predicate();
}

test('serve.py: the address and how to stop; Ctrl-C stops it quietly; a busy port says how to pick another', async () => {
  const running = serve(0);
  assert.ok(await waitFor(() => running.out.stdout.includes('Ctrl-C to stop')), running.out.stdout);
  assert.match(running.out.stdout, /^http:\/\/127\.0\.0\.1:\d+\/\nCtrl-C to stop\n$/);
  const port = Number(/:(\d+)\//.exec(running.out.stdout)[1]);

  const busy = await serve(port).ended;
  assert.equal(busy.code, 1, 'a busy port is a failure');
  assert.match(busy.stderr, new RegExp(`port ${port} is in use`));
  assert.match(busy.stderr, /PORT=0/);
  assert.doesNotMatch(busy.stderr, /Traceback/);

  running.child.kill('SIGINT');
  const stopped = await running.ended;
  assert.equal(stopped.code, 0, 'Ctrl-C ends it with status 0');
  assert.equal(stopped.stderr, '', 'and without a word');
});

test('a second visit asks the server for the page alone; the rest is kept for good', async () => {
  const { browser, profile } = await h.startBrowser();
  const served = serve(0, ['--log']);
  await waitFor(() => served.out.stdout.includes('Ctrl-C to stop'));
  const url = served.out.stdout.split('\n')[0];
  // What the server was asked, from its log: path and status.
  const asked = () => served.out.stdout.split('\n').slice(2).filter(Boolean);
  try {
    const page = await browser.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.mkd && mkd.state.phase === 'running', { timeout: 20000 });
    const first = asked();
    assert.ok(first.length >= 15, `the first visit loads everything: ${first}`);
    assert.deepEqual(first.filter((f) => !/^\/ 200$/.test(f) && !/\?v=[0-9a-f]{12} 200$/.test(f)), [],
                     'every file but the page is versioned');
    await page.goto('about:blank');
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.mkd && mkd.state.phase === 'running', { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(asked().slice(first.length), ['/ 304'], 'the second visit revalidates the page only');
  } finally {
    await browser.close();
    served.child.kill('SIGTERM');
    require('node:fs').rmSync(profile, { recursive: true, force: true });
  }
});
