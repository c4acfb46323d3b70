// The text screen: 25 rows of `width` cells, the current colour, the cursor
// and the function-key label line on row 25.
//
// A pure model. It knows nothing of terminals: a renderer reads its cells and
// state and decides what to send. Rows 1-24 are the text window and are the
// only rows that scroll; row 25 holds the soft-key line when it is shown.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/failure.h"
#include "core/screen_types.h"

namespace mkd {

struct SoftKeyText {
  std::uint8_t length = 0;
  std::array<std::uint8_t, kSoftKeyTextMax> bytes{};
  TextView View() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
};

struct ScreenState {
  TextAttribute attribute = kLightGreyOnBlack;
  ScreenPos cursor{1, 1};
  int width = kMaxWidth;
  bool key_line_shown = false;
  std::array<SoftKeyText, kSoftKeySlots> soft_key_texts{};
  bool cursor_visible = false;
};

class TextScreen {
 public:
  // `on_failure` receives error 5; see failure.h.
  explicit TextScreen(FailureHandler on_failure);

  // The start state: `width` 80 or 40, `cursor` where the display's cursor
  // stood, attribute 7, cursor hidden, key line off, soft keys empty. The
  // cells are left as they are (a fresh model holds blanks in attribute 7).
  void OpenScreen(int width, ScreenPos cursor);

  // Arguments are the 16-bit integers of the interface; values are taken as
  // unsigned 16-bit, so a negative one is out of range.
  void SetColour(std::int16_t foreground);
  void SetColour(std::int16_t foreground, std::int16_t background);
  void ClearScreen();
  void MoveCursor(std::int16_t row, std::int16_t column);
  void WriteText(TextView text);
  void PutText(TextView text);
  void NewLine();
  void AssignSoftKey(std::int16_t key, TextView text);
  void ShowSoftKeys();
  void ClearBottomRow();

  // The entry editor switches the visible cursor on for the time of a read.
  void SetCursorVisible(bool visible) { state_.cursor_visible = visible; }
  // A session module's program-start reset: soft keys empty, key line counted
  // as not shown; cells, colour and cursor stay.
  void ResetSoftKeys();
  // RunErrorReport sets the attribute directly (light grey on black).
  void SetAttribute(TextAttribute attribute) { state_.attribute = attribute; }

  const ScreenState& State() const { return state_; }
  int Width() const { return state_.width; }
  // 1-based, row 1-25, column 1-width.
  const Cell& At(int row, int column) const { return cells_[Index(row, column)]; }
  const Cell& At(ScreenPos pos) const { return At(pos.row, pos.column); }

  // Counts every ClearScreen; a renderer uses it to know that everything the
  // terminal showed before (outside the 80 x 25 area too) is to be erased.
  std::uint32_t ClearCount() const { return clear_count_; }
  // Counts every scroll of the text window.
  std::uint32_t ScrollCount() const { return scroll_count_; }
  // The call that last failed and why, as an author reads it:
  // "MoveCursor(1, 81): column out of range 1..80".
  const std::string& FailedCall() const { return failed_call_; }

 private:
  static int Index(int row, int column) { return (row - 1) * kMaxWidth + (column - 1); }
  Cell& CellAt(int row, int column) { return cells_[Index(row, column)]; }
  void PutByte(std::uint8_t byte);
  void LineBreak();
  void ScrollTextWindow();
  void DrawSoftKeyLine();
  void Fail(std::string call);

  FailureHandler on_failure_;
  ScreenState state_;
  std::array<Cell, static_cast<std::size_t>(kScreenRows) * kMaxWidth> cells_{};
  std::uint32_t clear_count_ = 0;
  std::uint32_t scroll_count_ = 0;
  std::string failed_call_;
};

}  // namespace mkd
