/*
 * Keeps two inverse tables, terminal row to screen row and back, and rebuilds both together
 * whenever the height is set or the window moves.
 */
#include "core/row_mapping.h"

#include <algorithm>

namespace mkd {

void RowMapping::SetTerminalRows(int terminal_rows) {
  terminal_rows_ = std::max(terminal_rows, 0);
  first_text_row_ = terminal_rows_ == kMinTerminalRows ? 2 : 1;
  Build();
}

bool RowMapping::Follow(int cursor_row) {
  if (terminal_rows_ != kMinTerminalRows) return false;
  int first = first_text_row_;
  // Either window hides just one text row, 24 or 1, so no other cursor row needs a move.
  if (cursor_row == 1) first = 1;
  if (cursor_row == kTextWindowRows) first = 2;
  if (first == first_text_row_) return false;
  first_text_row_ = first;
  Build();
  return true;
}

void RowMapping::Build() {
  // Cleared first so that a row now hidden reads 0, not its old place.
  screen_row_.fill(0);
  terminal_row_.fill(0);
  if (terminal_rows_ == kMinTerminalRows) {
    shown_rows_ = kMinTerminalRows;
    for (int t = 1; t < kMinTerminalRows; ++t) screen_row_[static_cast<std::size_t>(t)] = first_text_row_ + t - 1;
    screen_row_[kMinTerminalRows] = kKeyLineRow;
  } else {
    // Capped because the tables end at index 25.
    shown_rows_ = std::min(terminal_rows_, kScreenRows);
    for (int t = 1; t <= shown_rows_; ++t) screen_row_[static_cast<std::size_t>(t)] = t;
  }
  for (int t = 1; t <= shown_rows_; ++t) {
    terminal_row_[static_cast<std::size_t>(screen_row_[static_cast<std::size_t>(t)])] = t;
  }
}

}  // namespace mkd
