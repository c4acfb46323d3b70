// The entry line's editor and the text helpers that work on the line.
//
// Pure: a key goes in, and out comes what the screen must show for it and
// whether the line is done; the console waits for the keys and puts the
// echo on the screen. ReadEntryLine is a short loop over it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/key_press.h"
#include "core/screen_types.h"
#include "core/text_screen.h"

namespace mkd {

// The one line that ReadEntryLine fills: up to 255 characters 0x20-0x7E.
struct InputLine {
  std::array<char, kTextMax> chars{};
  std::size_t length = 0;
  std::size_t next = 0;  // first character not yet taken by NextField
  TextView View() const { return {chars.data(), length}; }
};

// What an untrapped function key types: its soft-key text as it stands
// when the key is taken, one character after the other. What a text's
// carriage return leaves waits for the next entry line.
class KeyTextQueue {
 public:
  // The next character of a text under way, as a key press.
  std::optional<KeyPress> Next();
  // `key` as the entry line takes it: a function key whose soft-key text (in
  // `texts`, the screen's) is not empty types that text's first character
  // and queues the rest; every other key is itself.
  KeyPress Expand(const KeyPress& key, const std::array<SoftKeyText, kSoftKeySlots>& texts);
  void Clear() { pending_.clear(); }
  bool Empty() const { return pending_.empty(); }

 private:
  std::deque<std::uint8_t> pending_;
};

// The editing of one entry line: characters 0x20-0x7E are added and echoed
// (up to 255), Backspace and Left take the last one back, Esc takes all of
// them back, Enter ends the line; every other key does nothing.
class LineEditor {
 public:
  // What the screen must show for one key: `text` put at the cursor `times`
  // times (the echo, or one erasure per character taken back).
  struct Step {
    TextView text;
    std::size_t times = 0;
    bool done = false;
  };

  // Edits `line`, which starts empty.
  explicit LineEditor(InputLine& line) : line_(line) { line_ = InputLine{}; }

  Step Key(const KeyPress& key);

 private:
  InputLine& line_;
};

// The first field from line.next on, stepping `next` past it.
Text NextField(InputLine& line);
bool TextEquals(TextView a, TextView b);

}  // namespace mkd
