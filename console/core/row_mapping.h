// Which of the screen's 25 rows each terminal row shows.
//
// A terminal of 25 rows or more shows them all, row for row. One of 24 rows,
// the default size of most terminal emulators, cannot, and the two rows a
// user must never lose are the key line (with "EXIT") and the row the
// cursor is on (where an entry is typed and where output goes). So:
//
// - terminal row 24 always shows row 25, the key line;
// - terminal rows 1 to 23 show 23 consecutive rows of the text window:
//   rows 2 to 24 (the menu's first row is blank, so the whole menu shows),
//   or rows 1 to 23 once the cursor has gone to row 1;
// - the window moves only when the cursor leaves it: to rows 1-23 when the
//   cursor is on row 1, back to rows 2-24 when it is on row 24. A session
//   that writes from the top down is therefore not shifted at every line,
//   and one that scrolls at the bottom keeps the window at rows 2-24.
//
// Rows are 1-based. A terminal of fewer than 24 rows is too small to show
// the screen at all (the renderer shows a notice instead); for it the
// mapping is row for row, as far as the rows go.
#pragma once

#include <array>

#include "core/screen_types.h"

namespace mkd {

inline constexpr int kMinTerminalRows = kScreenRows - 1;

class RowMapping {
 public:
  RowMapping() { SetTerminalRows(kScreenRows); }

  // A new terminal height; at 24 rows the window starts at rows 2-24.
  void SetTerminalRows(int terminal_rows);
  // Brings `cursor_row` into view; true when the mapping changed.
  bool Follow(int cursor_row);

  // How many terminal rows, from the top, show a row of the screen.
  int ShownRows() const { return shown_rows_; }
  // The screen row terminal row `terminal_row` (1 to ShownRows) shows.
  int ScreenRow(int terminal_row) const { return screen_row_[static_cast<std::size_t>(terminal_row)]; }
  // The terminal row that shows screen row `screen_row`, 0 when none does.
  int TerminalRow(int screen_row) const { return terminal_row_[static_cast<std::size_t>(screen_row)]; }
  // The first text-window row shown: 1, or 2 on a 24-row terminal whose
  // window is at rows 2-24.
  int FirstTextRow() const { return first_text_row_; }

 private:
  void Build();

  int terminal_rows_ = kScreenRows;
  int shown_rows_ = kScreenRows;
  int first_text_row_ = 1;
  std::array<int, kScreenRows + 1> screen_row_{};    // by terminal row; [0] unused
  std::array<int, kScreenRows + 1> terminal_row_{};  // by screen row; [0] unused
};

}  // namespace mkd
