// The session guide's examples (docs/examples/) in the page, each built
// with the web toolchain as an author builds one (a side module; the C one
// compiled as C), packed with its texts (tests/web/modules/) and served in
// place of the sample module of its slot in the guide's CMakeLists.txt; each
// walked from the menu as the install test walks it in a terminal. The quiz
// uses std::string, std::vector, std::to_string and snprintf. A module that
// uses what the browser's program does not export (web/module_library.txt)
// is refused with 206, the names given.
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

// The menu with `file` served as MKD<slot>.SMD.
async function openWith(file, slot) {
  const bytes = fs.readFileSync(path.join(MODULES, file));
  const page = await site.open({ files: { [`MKD${slot}.SMD`]: () => bytes } });
  const diff = await h.waitForScreen(page, MENU);
  assert.deepEqual(diff, [], 'the menu as painted:\n' + diff.join('\n'));
  return page;
}

// Keys as smd-run names them: text typed as it is, <Enter> and <F2> pressed.
async function typeKeys(page, keys) {
  for (const part of keys.split(/(<Enter>|<F2>)/)) {
    if (part === '<Enter>') await page.keyboard.press('Enter');
    else if (part === '<F2>') await page.keyboard.press('F2');
    else if (part !== '') await page.keyboard.type(part);
  }
}

// The 16 PC colours by their numbers (1 blue, 14 yellow, 15 white ...).
const PC_COLOURS = ['#000000', '#0000aa', '#00aa00', '#00aaaa', '#aa0000', '#aa00aa', '#aa5500', '#aaaaaa',
                    '#555555', '#5555ff', '#55ff55', '#55ffff', '#ff5555', '#ff55ff', '#ffff55', '#ffffff'];

// Waits for `text` at (row, column), then checks it cell by cell: each
// glyph, and with `colours` ([foreground, background], PC colour numbers)
// each cell's colours.
async function expectWords(page, [row, column, text, colours]) {
  const shown = await h.waitForRow(page, row, (line) => line.substr(column - 1, text.length) === text);
  const where = `row ${row}, column ${column}`;
  assert.equal(shown.substr(column - 1, text.length), text, `${where}:\n${shown}`);
  const cells = (await h.readCells(page))[row - 1].slice(column - 1, column - 1 + text.length);
  assert.equal(cells.map((c) => c.ch).join(''), text, where);
  if (colours) {
    const want = colours.map((n) => PC_COLOURS[n]);
    cells.forEach((c, i) => assert.deepEqual([c.fg, c.bg], want, `${where}: cell ${column + i}`));
  }
}

const heading = (n) => `A Short Quiz  -  question ${n} of 2`;  // snprintf's
// The quiz's first screen, after 1 Enter: heading yellow on blue, the
// question white on blue, the entry line, "EXIT" on the key line (it arms F2).
const QUIZ_FIRST = [[2, 6, heading(1), [14, 1]], [6, 6, 'How many sessions has the tutorial?', [15, 1]],
                    [8, 6, 'Your answer? '], [25, 9, '2EXIT']];
// The pager on the guide's texts (valleys.txt), started as session `slot`:
// the heading names the slot, not the file's first line.
const valleys = (slot) => [
  { keys: `${slot}<Enter>`,
    words: [[2, 30, `Session ${slot}: The Valleys`, [14, 1]], [3, 34, 'Screen 1 of 2', [7, 1]],
            [6, 6, 'The first screen\'s first line.', [15, 1]], [7, 6, 'The first screen\'s second line.', [15, 1]]] },
  { keys: '<Enter>', words: [[6, 6, 'The second screen, the last one.'], [3, 34, 'Screen 2 of 2']] },
  { keys: '<Enter>' },
];

// Each example: its file, the slot it is served as, and its walk: keys,
// then the words they bring (row, column, text, colours) and whether the
// speaker sounded; after the last keys the program ends with status 0.
const EXAMPLES = [
  ...['QUIZ.SMD', 'QUIZ-O0.SMD'].map((file) => ({
    name: `the quiz (C++: std::string, std::vector, std::to_string, snprintf) takes answers, beeps at a wrong one ` +
          `and ends (${file})`,
    file, slot: 1,
    steps: [
      { keys: '1<Enter>', words: QUIZ_FIRST },
      { keys: '7<Enter>', words: [[10, 6, 'Not quite. Try again, or F2 and Enter to stop.']], beep: true },
      { keys: ' 8, or so<Enter>', words: [[2, 6, heading(2)], [6, 6, 'Which key ends the program?']] },  // its first field
      { keys: 'F2<Enter>', words: [[6, 6, 'All 2 answered, 1 wrong tries.'], [8, 6, 'Press Enter to end.']] },
      { keys: '<Enter>' },
    ] })),
  { name: 'the quiz ends on the exit key after Enter', file: 'QUIZ.SMD', slot: 1,
    steps: [{ keys: '1<Enter>', words: QUIZ_FIRST }, { keys: '<F2>x<Enter>' }] },
  { name: 'the module in C, without texts, shows its screen', file: 'GREETING.SMD', slot: 3,
    steps: [{ keys: '3<Enter>', words: [[10, 10, 'Hello from a session written in C.', [15, 1]],
                                        [12, 10, 'Press Enter to end.', [15, 1]]] },
            { keys: '<Enter>' }] },
  { name: 'the texts alone, by the pager smd-pack carries, show two screens', file: 'VALLEYS.SMD', slot: 2,
    steps: valleys(2) },
  { name: 'the texts, by the pager\'s own source built as an author\'s code, show two screens', file: 'PAGER.SMD',
    slot: 4, steps: valleys(4) },
];

for (const example of EXAMPLES) {
  test(`the guide's examples in the page: ${example.name}`, async () => {
    const page = await openWith(example.file, example.slot);
    for (const step of example.steps) {
      await typeKeys(page, step.keys);
      for (const words of step.words || []) await expectWords(page, words);
      if (step.beep) await page.waitForFunction(() => mkd.speaker.events.some((e) => e.on), { timeout: 5000 });
    }
    assert.equal(await h.waitForEnd(page), 0, 'the session\'s return ends the program with status 0');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('a module that uses what the browser\'s program does not export is refused with 206, naming it', async () => {
  const page = await openWith('OUTSIDE.SMD', 3);
  await typeKeys(page, '3<Enter>');
  assert.equal(await h.waitForEnd(page), 1, 'a failure report ends with status 1');
  assert.equal((await h.rowText(page, 22)).trimEnd(), 'Error 206  at pgm-ctr: 624', 'row 22');
  const shown = await page.$eval('#failure', (e) => e.textContent);
  assert.equal(shown, 'MKD3.SMD: not a session module for the browser: it uses gmtime, strftime, ' +
                      'which the browser\'s program does not provide');
  assert.deepEqual(page.errors, [], 'refused at the hand-off: nothing of it ran');
  await page.close();
});
