/*
 * Turns text, colour, cursor and soft-key calls into changes to a grid of cells, each a byte with
 * its attribute. WriteText passes through PutText to PutByte, which fills the cell at the cursor
 * and calls LineBreak at the right edge; LineBreak scrolls once the window is full. Soft-key texts
 * are stored apart from the cells and drawn into row 25 while the key line is shown.
 */
#include "core/text_screen.h"

#include <algorithm>

#include "core/pc_keys.h"

namespace mkd {
namespace {

constexpr std::uint8_t kByteLineBreak = 13;
constexpr std::uint8_t kByteCursorLeft = 29;
constexpr std::uint8_t kByteBlank = 32;
// A carriage return in a soft-key label would act if it were sent to a
// display; the key line shows it as the arrow glyph instead.
constexpr std::uint8_t kLabelShownForReturn = 27;
constexpr int kLabelCells = 6;

}  // namespace

TextScreen::TextScreen(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

// The message is stored before the handler runs, so the handler can already read it through
// FailedCall().
void TextScreen::Fail(std::string call) {
  failed_call_ = std::move(call);
  if (on_failure_) on_failure_(kErrorIllegalCall);
}

void TextScreen::OpenScreen(int width, ScreenPos cursor) {
  state_.width = width == kNarrowWidth ? kNarrowWidth : kMaxWidth;
  state_.attribute = kLightGreyOnBlack;
  state_.cursor.row = std::clamp(cursor.row, 1, kScreenRows);
  // Clamped against the width set above, so that must come first: {30, 100} at width 80 gives row
  // 25, column 80.
  state_.cursor.column = std::clamp(cursor.column, 1, state_.width);
  state_.cursor_visible = false;
  state_.key_line_shown = false;
  state_.soft_key_texts = {};
}

void TextScreen::SetColour(std::int16_t foreground) {
  const auto fg = static_cast<std::uint16_t>(foreground);
  if (fg > 31) return Fail(CallText("SetColour", {foreground}) + ": foreground out of range 0..31");
  // The mask 0x70 keeps the background and drops the old blink bit; 16 to 31 set it again.
  // Foreground 20 on attribute 0x17 gives 0x14, then 0x94.
  TextAttribute a = static_cast<TextAttribute>((state_.attribute & 0x70) | (fg & 0x0F));
  if (fg >= 16) a = static_cast<TextAttribute>(a | 0x80);
  state_.attribute = a;
}

void TextScreen::SetColour(std::int16_t foreground, std::int16_t background) {
  // Checked here as well, because Fail returns: the one-argument form would report the error
  // without the background, and the code below would then still change the background.
  if (static_cast<std::uint16_t>(foreground) > 31) {
    return Fail(CallText("SetColour", {foreground, background}) + ": foreground out of range 0..31");
  }
  SetColour(foreground);
  const auto bg = static_cast<std::uint16_t>(background);
  // The foreground has taken effect by now: a bad background fails after it,
  // as the operation does its two halves in turn.
  if (bg > 15) return Fail(CallText("SetColour", {foreground, background}) + ": background out of range 0..15");
  // Backgrounds 8 to 15 pass the check but only three bits are kept, so 9 acts as 1; bit 7 stays
  // the blink bit.
  state_.attribute = static_cast<TextAttribute>((state_.attribute & 0x8F) | ((bg & 7) << 4));
}

void TextScreen::ClearScreen() {
  for (int row = 1; row <= kTextWindowRows; ++row) {
    for (int column = 1; column <= state_.width; ++column) CellAt(row, column) = {kByteBlank, state_.attribute};
  }
  if (!state_.key_line_shown) ClearBottomRow();
  state_.cursor = {1, 1};
  ++clear_count_;
}

void TextScreen::ClearBottomRow() {
  for (int column = 1; column <= state_.width; ++column) CellAt(kKeyLineRow, column) = {kByteBlank, state_.attribute};
}

void TextScreen::MoveCursor(std::int16_t row, std::int16_t column) {
  const auto r = static_cast<std::uint16_t>(row);
  const auto c = static_cast<std::uint16_t>(column);
  const char* why = nullptr;
  if (r < 1 || r > kScreenRows) {
    why = ": row out of range 1..25";
  } else if (r == kKeyLineRow && state_.key_line_shown) {
    why = ": row 25 holds the key line while it is shown (rows 1..24)";
  } else if (c < 1 || c > state_.width) {
    why = state_.width == kNarrowWidth ? ": column out of range 1..40" : ": column out of range 1..80";
  }
  if (why != nullptr) return Fail(CallText("MoveCursor", {row, column}) + why);
  state_.cursor = {r, c};
}

void TextScreen::WriteText(TextView text) {
  // A text that does not fit in the rest of the row starts on the next one: at column 78 of 80,
  // three bytes stay and four move. One longer than a row breaks first even from column 1, then
  // wraps in PutByte.
  if (static_cast<std::size_t>(state_.cursor.column - 1) + text.size() > static_cast<std::size_t>(state_.width)) {
    LineBreak();
  }
  PutText(text);
}

void TextScreen::PutText(TextView text) {
  // The visible cursor is hidden while the bytes go out and shown once at
  // the end; the model only has to know where it ends up.
  for (const char ch : text) PutByte(static_cast<std::uint8_t>(ch));
}

void TextScreen::NewLine() { LineBreak(); }

void TextScreen::PutByte(std::uint8_t byte) {
  ScreenPos& cur = state_.cursor;
  if (byte == kByteLineBreak) return LineBreak();
  if (byte == kByteCursorLeft) {
    // Moves without erasing: from column 1 it goes to the end of the row above, and at (1, 1) it
    // stays put.
    if (cur.column > 1) {
      --cur.column;
    } else if (cur.row > 1) {
      --cur.row;
      cur.column = state_.width;
    }
    return;
  }
  CellAt(cur.row, cur.column) = {byte, state_.attribute};
  // The break comes as soon as the last column is filled, so the cursor is never left beyond the
  // width; filling the end of row 24 scrolls at once.
  if (++cur.column > state_.width) LineBreak();
}

void TextScreen::LineBreak() {
  ScreenPos& cur = state_.cursor;
  cur.column = 1;
  if (cur.row < kTextWindowRows) {
    ++cur.row;
  } else {
    // Also reached from row 25, where the cursor may stand while the key line is off: it goes back
    // to row 24 and the window scrolls.
    cur.row = kTextWindowRows;
    ScrollTextWindow();
  }
}

void TextScreen::ScrollTextWindow() {
  const auto row_begin = [this](int row) { return cells_.begin() + Index(row, 1); };
  // The ranges overlap, but a forward copy to a lower address reads each cell before overwriting
  // it.
  std::copy(row_begin(2), row_begin(kTextWindowRows + 1), row_begin(1));
  std::fill(row_begin(kTextWindowRows), row_begin(kTextWindowRows) + state_.width, Cell{kByteBlank, state_.attribute});
  ++scroll_count_;
}

void TextScreen::AssignSoftKey(std::int16_t key, TextView text) {
  const int slot = SoftKeySlot(key);
  if (slot < 0) {
    // 15-29 are key numbers that name no label: nothing to store.
    if (key >= 15 && key <= 29) return;
    return Fail(CallText("AssignSoftKey", {key}) + ": no soft key has this number (1..10, 30, 31)");
  }
  SoftKeyText& t = state_.soft_key_texts[static_cast<std::size_t>(slot)];
  // Longer texts are cut. Bytes past the length keep their old values, so readers must go by the
  // length.
  t.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), kSoftKeyTextMax));
  std::copy_n(text.begin(), t.length, t.bytes.begin());
  if (state_.key_line_shown) DrawSoftKeyLine();
}

void TextScreen::ShowSoftKeys() {
  state_.key_line_shown = true;
  DrawSoftKeyLine();
}

void TextScreen::ResetSoftKeys() {
  state_.soft_key_texts = {};
  state_.key_line_shown = false;
}

void TextScreen::DrawSoftKeyLine() {
  if (!state_.key_line_shown) return;
  const TextAttribute normal = state_.attribute;
  // Swaps the two halves: 0x17 becomes 0x71. A bright foreground carries its high bit into the
  // blink bit, so 0x1E becomes 0xE1.
  const auto label = static_cast<TextAttribute>(((normal & 0x0F) << 4) | (normal >> 4));
  int column = 1;
  const auto put = [&](std::uint8_t glyph, TextAttribute attribute) {
    CellAt(kKeyLineRow, column++) = {glyph, attribute};
  };
  for (int key = 1;; ++key) {
    if (key > 1) put(kByteBlank, normal);
    put(static_cast<std::uint8_t>('0' + key % 10), normal);
    const SoftKeyText& t = state_.soft_key_texts[static_cast<std::size_t>(SoftKeySlot(key))];
    const int shown = std::min<int>(t.length, kLabelCells);
    for (int i = 0; i < shown; ++i) {
      const std::uint8_t b = t.bytes[static_cast<std::size_t>(i)];
      put(b == kByteLineBreak ? kLabelShownForReturn : b, label);
    }
    for (int i = shown; i < kLabelCells; ++i) put(kByteBlank, normal);
    // After key k the next cell is column 8k: go on only while it is inside
    // the row, so the last column is never written.
    if (column >= state_.width || key == 10) break;
  }
}

}  // namespace mkd
