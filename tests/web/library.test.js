// An author's session module in the page: built with the web toolchain as a
// side module (tests/web/modules/), packed, and served in place of
// MKD3.SMD. The session guide's quiz, which uses std::string, std::vector,
// std::to_string and snprintf, runs; a module that uses what the browser's
// program does not export (web/module_library.txt) is refused with 206, the
// names given.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const MODULES = h.TEST_MODULES;
const MENU = h.expectedScreen();

let site;
before(async () => { site = await h.Site.start(); });
after(async () => { if (site) await site.stop(); });

// The menu with `file` served as MKD3.SMD, and session 3 chosen.
async function startAsSession3(file) {
  const bytes = fs.readFileSync(path.join(MODULES, file));
  const page = await site.open({ files: { 'MKD3.SMD': () => bytes } });
  const diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'the menu as painted:\n' + diff.join('\n'));
  await page.keyboard.type('3');
  await page.keyboard.press('Enter');
  return page;
}

async function answer(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

const at = (column, text) => (row) => row.substr(column - 1, text.length) === text;

// Built without optimisation the module calls more of the library itself
// (std::string's destructor, its set-up, aligned allocation).
for (const file of ['QUIZ.SMD', 'QUIZ-O0.SMD']) {
  test(`the guide's quiz, with std::string, std::vector, std::to_string and snprintf, runs in the page (${file})`,
       async () => {
  const page = await startAsSession3(file);
  const heading = (n) => `A Short Quiz  -  question ${n} of 2`;  // snprintf's
  assert.equal((await h.waitForRow(page, 2, at(6, heading(1)))).trim(), heading(1));
  const cells = await h.readCells(page);
  assert.deepEqual([cells[1][5].fg, cells[1][5].bg], ['#ffff55', '#0000aa'], 'yellow on blue');
  assert.equal((await h.rowText(page, 6)).trim(), 'How many sessions has the tutorial?');
  await answer(page, '7');
  const remark = 'Not quite. Try again, or F2 and Enter to stop.';
  assert.equal((await h.waitForRow(page, 10, at(6, remark))).trim(), remark);
  await answer(page, '8');
  assert.equal((await h.waitForRow(page, 2, at(6, heading(2)))).trim(), heading(2));
  assert.equal((await h.rowText(page, 6)).trim(), 'Which key ends the program?');
  await answer(page, 'F2');
  const done = 'All 2 answered, 1 wrong tries.';  // std::to_string's
  assert.equal((await h.waitForRow(page, 6, at(6, done))).trim(), done);
  await page.keyboard.press('Enter');
  assert.equal(await h.waitForEnd(page), 0, 'the session\'s return ends the program with status 0');
  assert.deepEqual(page.errors, []);
  await page.close();
  });
}

test('a module that uses what the browser\'s program does not export is refused with 206, naming it', async () => {
  const page = await startAsSession3('OUTSIDE.SMD');
  assert.equal(await h.waitForEnd(page), 1, 'a failure report ends with status 1');
  assert.equal((await h.rowText(page, 22)).trimEnd(), 'Error 206  at pgm-ctr: 624', 'row 22');
  const shown = await page.$eval('#failure', (e) => e.textContent);
  assert.equal(shown, 'MKD3.SMD: not a session module for the browser: it uses gmtime, strftime, ' +
                      'which the browser\'s program does not provide');
  assert.deepEqual(page.errors, [], 'refused at the hand-off: nothing of it ran');
  await page.close();
});
