// The entry line and the text helpers that work on it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "screen_types.h"

namespace mkd {

// The one line that ReadEntryLine fills: up to 255 characters 0x20-0x7E.
struct InputLine {
  std::array<char, kTextMax> chars{};
  std::size_t length = 0;
  std::size_t next = 0;  // first character not yet taken by NextField
  TextView view() const { return {chars.data(), length}; }
};

// Characters of one soft-key text not yet handed to the editor.
struct KeyTextQueue {
  std::deque<std::uint8_t> pending;
};

// The first field from line.next on, stepping `next` past it.
Text NextField(InputLine& line);
bool TextEquals(TextView a, TextView b);

}  // namespace mkd
