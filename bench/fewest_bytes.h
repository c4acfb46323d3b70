// The fewest bytes that draw a given cell grid on a terminal in an unknown
// state: the yardstick for the renderer's first full paint.
//
// An exact shortest path (dynamic programming) over the cells in reading
// order, in a fixed vocabulary of sequences that every terminal the program
// targets understands alike:
// - glyphs as their UTF-8 bytes (the same glyph mapping as the renderer);
// - SGR with only the parameters that change (or SGR 0 and a full pen when
//   that is shorter); the first SGR must start with 0, because the pen the
//   terminal was left with is unknown; colours are always explicit;
// - cursor moves: CUP (with default parameters left out), VPA, CHA, CUU,
//   CUD, CUF, CUB, CNL, CPL, CR, LF, BS, RI, or writing again cells that are
//   right already;
// - erases with the pen's background: ED 2 or ED 0 (the rest of the screen,
//   any number of times), EL 0, ECH; never with blink in the pen, since
//   terminals disagree on whether erased cells blink;
// - at the end the cursor placed and shown.
// Left out because some target lacks them: REP (the Linux console), tab
// stops (unknown state). Not searched: painting out of reading order, which
// can only save pen changes that return to a pen used before (counted in
// pen_return_bytes) at the price of extra moves.
#pragma once

#include <string>
#include <vector>

#include "core/renderer.h"
#include "core/screen_types.h"

namespace mkd::bench {

struct PaintTarget {
  int rows = kScreenRows;
  int cols = kMaxWidth;
  std::vector<Cell> cells;  // rows * cols, row-major
  ScreenPos cursor;
  bool cursor_visible = true;
};

struct FewestPaint {
  std::string bytes;
  // Of those, the SGRs that go back to a pen used before: what painting out
  // of reading order could hope to save, less the moves it would cost.
  std::size_t pen_return_bytes = 0;
};

// When a drawn cell counts as the target's.
enum class CellMatch {
  Exact,   // glyph and the whole attribute, as the renderer keeps them
  AsSeen,  // a blank's foreground cannot be seen, so it may be any
};

// Only TrueColour and Ansi16.
FewestPaint FewestPaintBytes(const PaintTarget& target, ColourMode mode, CellMatch match = CellMatch::AsSeen);

}  // namespace mkd::bench
