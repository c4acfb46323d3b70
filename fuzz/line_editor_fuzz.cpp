// Arbitrary key streams into the entry editor and NextField, on a screen
// model alone (no console, no clock, no thread). Each input byte is one
// key: 0xF0-0xFF pick a key without a character (Left, Right, F1-F12, Up,
// Down), everything else is typed as its character. After Enter: the
// line holds at most 255 characters 0x20-0x7E, the echo on the screen
// matches the line cell by cell, the cursor is on the screen, and NextField
// walks the line to its end in bounded steps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/line_editor.h"
#include "core/text_screen.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

mkd::KeyPress KeyOf(std::uint8_t byte) {
  static constexpr std::uint8_t kSpecial[16][2] = {
      {0x4B, 0x4B}, {0x4D, 0x4D}, {0x48, 0x48}, {0x50, 0x50}, {0x3B, 0x3B}, {0x3C, 0x3C}, {0x3D, 0x3D}, {0x3E, 0x3E},
      {0x3F, 0x3F}, {0x40, 0x40}, {0x44, 0x44}, {0x85, 0x57}, {0x86, 0x58}, {0x55, 0x3C}, {0x73, 0x4B}, {0x47, 0x47},
  };
  mkd::KeyPress k;
  if (byte >= 0xF0) {
    k.key_code = kSpecial[byte - 0xF0][0];
    k.make_code = kSpecial[byte - 0xF0][1];
  } else {
    k.character = byte;
  }
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Nothing the editor asks of the screen may fail.
  mkd::TextScreen screen([](int) { __builtin_trap(); });
  screen.OpenScreen(80, {1, 1});
  // Soft keys whose texts the function keys type, a carriage return included.
  screen.AssignSoftKey(1, "ab\rc");
  screen.AssignSoftKey(31,
                       "\x08\x1b"
                       "z");
  screen.SetColour(15, 0);
  screen.MoveCursor(20, 15);
  std::vector<mkd::KeyPress> keys;
  for (std::size_t i = 0; i < size; ++i) keys.push_back(KeyOf(data[i]));
  keys.push_back(KeyOf('\r'));

  // What ReadEntryLine does with the keys, the waiting left out.
  mkd::InputLine line;
  mkd::LineEditor editor(line);
  mkd::KeyTextQueue typed;
  std::size_t next = 0;
  for (bool done = false; !done;) {
    std::optional<mkd::KeyPress> key = typed.Next();
    if (!key) {
      if (next == keys.size()) return 0;  // a soft key's carriage return may leave keys for a second read
      key = typed.Expand(keys[next++], screen.State().soft_key_texts);
    }
    const mkd::LineEditor::Step step = editor.Key(*key);
    for (std::size_t i = 0; i < step.times; ++i) screen.PutText(step.text);
    done = step.done;
  }
  Check(line.length <= 255);
  for (std::size_t i = 0; i < line.length; ++i) Check(line.chars[i] >= 0x20 && line.chars[i] <= 0x7E);
  // From (20, 15) the longest line ends at (23, 29): nothing scrolled, so the
  // echo stands where it was typed.
  for (std::size_t i = 0; i < line.length; ++i) {
    const std::size_t at = 14 + i;  // columns from (20, 1), 0-based
    const int row = 20 + static_cast<int>(at / 80);
    const int column = 1 + static_cast<int>(at % 80);
    Check(screen.At(row, column).glyph == static_cast<std::uint8_t>(line.chars[i]));
  }
  const std::size_t end = 14 + line.length;
  Check(screen.State().cursor == (mkd::ScreenPos{20 + static_cast<int>(end / 80), 1 + static_cast<int>(end % 80)}));
  // Erased cells after the line are blanks.
  for (std::size_t at = end; at < 14 + 255; ++at) {
    const mkd::Cell& cell = screen.At(20 + static_cast<int>(at / 80), 1 + static_cast<int>(at % 80));
    Check(cell.glyph == ' ' || at >= std::size_t{80} * 4);
  }

  mkd::InputLine copy = line;
  std::size_t total = 0;
  for (int fields = 0; copy.next < copy.length; ++fields) {
    const std::size_t before = copy.next;
    const mkd::Text field = mkd::NextField(copy);
    Check(field.size() <= copy.length);
    Check(copy.next > before || copy.next == copy.length);
    Check(fields <= 256);
    total += field.size();
  }
  Check(total <= copy.length);
  return 0;
}
