// `make web` from a source tree whose path holds a space: it builds, and it
// says nothing but its progress (no warning, no make directory chatter).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./harness');

test('make web builds the site from a path with a space, silent but for its progress', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mkd web '));
  const tree = path.join(scratch, 'the source tree');
  try {
    // The tracked files as they are in the working tree, and the installed
    // npm packages (linked: nothing is installed again).
    const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                               { cwd: ROOT, encoding: 'utf8' }).split('\0').filter(Boolean);
    for (const file of files) {
      const from = path.join(ROOT, file);
      if (!fs.existsSync(from)) continue;
      fs.mkdirSync(path.dirname(path.join(tree, file)), { recursive: true });
      fs.copyFileSync(from, path.join(tree, file));
      fs.chmodSync(path.join(tree, file), fs.statSync(from).mode);
    }
    fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(tree, 'node_modules'));
    const old = new Date(0);
    fs.utimesSync(path.join(tree, 'package-lock.json'), old, old);  // as installed already

    const jobs = String(Math.min(4, os.cpus().length));
    // A make of its own, not a part of the one that may have started this test.
    const env = { ...process.env, CI: '' };
    for (const name of ['MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'MAKEOVERRIDES']) delete env[name];
    const run = spawnSync('make', ['web', `JOBS=${jobs}`], { cwd: tree, encoding: 'utf8', env });
    const output = run.stdout + run.stderr;
    assert.equal(run.status, 0, 'make web:\n' + output.slice(-4000));
    assert.ok(fs.existsSync(path.join(tree, 'build-web', 'index.html')), 'the site is written');
    assert.ok(fs.existsSync(path.join(tree, 'build-web', 'modules', 'MKD8.SMD')), 'with its modules');
    const noise = output.split('\n').filter((line) => /warning|Entering directory|Leaving directory/i.test(line));
    assert.deepEqual(noise, [], 'what make web printed beyond its progress');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
