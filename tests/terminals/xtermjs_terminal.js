// xterm.js (its headless build) as the terminal at the other end of the
// suite's pseudo-terminal. One command per line on stdin, one event per line
// on stdout, bytes in hex:
//   W <hex>             bytes the program wrote: parse them
//   K <hex>             keys: sent as xterm.js sends what is typed (onData)
//   R <rows> <cols>     new size
//   Q <id>              snapshot, once everything written before is parsed
// Events:
//   D <hex>             bytes xterm.js sends to the program (answers, keys)
//   S <id> <rows> <cols> <cursor row> <cursor col> <hidden 0|1> <buffer>
//     <bells> <mode=value>,... then one cell per word: <cp>:<fg>:<bg>:<blink>
//     with a colour as d (default), p<index> or r<rrggbb>
'use strict';

const path = require('path');
const readline = require('readline');
const modules = process.argv[2];
const { Terminal } = require(path.join(modules, '@xterm/headless'));

const rows = Number(process.argv[3] || 25);
const cols = Number(process.argv[4] || 80);
const term = new Terminal({ rows, cols, allowProposedApi: true, scrollback: 0 });
let bells = 0;
term.onBell(() => { bells += 1; });
term.onData((data) => {
  process.stdout.write('D ' + Buffer.from(data, 'utf8').toString('hex') + '\n');
});
term.onBinary((data) => {
  process.stdout.write('D ' + Buffer.from(data, 'binary').toString('hex') + '\n');
});

function colour(cell, fg) {
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return 'd';
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  if (fg ? cell.isFgRGB() : cell.isBgRGB()) return 'r' + value.toString(16).padStart(6, '0');
  return 'p' + value;
}

function snapshot(id) {
  const buffer = term.buffer.active;
  const modes = term.modes;
  const flags = [
    'application_cursor=' + (modes.applicationCursorKeysMode ? 1 : 0),
    'application_keypad=' + (modes.applicationKeypadMode ? 1 : 0),
    'bracketed_paste=' + (modes.bracketedPasteMode ? 1 : 0),
    'insert=' + (modes.insertMode ? 1 : 0),
    'mouse=' + modes.mouseTrackingMode,
    'origin=' + (modes.originMode ? 1 : 0),
    'wrap=' + (modes.wraparoundMode ? 1 : 0),
    'alternate_screen=' + (buffer.type === 'alternate' ? 1 : 0),
  ].join(',');
  const hidden = term._core.coreService.isCursorHidden ? 1 : 0;
  const words = ['S', id, term.rows, term.cols, buffer.cursorY + 1, buffer.cursorX + 1, hidden,
    buffer.type, bells, flags];
  const cell = buffer.getNullCell();
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.viewportY + y);
    for (let x = 0; x < term.cols; x++) {
      const c = line && line.getCell(x, cell);
      if (!c) { words.push('32:d:d:0'); continue; }
      const chars = c.getChars();
      const cp = chars.length ? chars.codePointAt(0) : 32;
      let fg = colour(c, true);
      let bg = colour(c, false);
      if (c.isInverse()) [fg, bg] = [bg, fg];
      words.push(cp + ':' + fg + ':' + bg + ':' + (c.isBlink() ? 1 : 0));
    }
  }
  process.stdout.write(words.join(' ') + '\n');
}

const input = readline.createInterface({ input: process.stdin, terminal: false });
input.on('line', (line) => {
  const [op, a, b] = line.split(' ');
  if (op === 'W') {
    term.write(Buffer.from(a || '', 'hex'));
  } else if (op === 'K') {
    term.input(Buffer.from(a || '', 'hex').toString('utf8'), true);
  } else if (op === 'R') {
    term.resize(Number(b), Number(a));
  } else if (op === 'Q') {
    // Writes are parsed in order: this callback runs after all earlier ones.
    term.write('', () => snapshot(a));
  }
});
input.on('close', () => process.exit(0));
