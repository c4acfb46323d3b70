// Basic types shared by every layer of the console services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mkd {

// One byte per cell: bits 0-3 foreground (0-15), bits 4-6 background (0-7),
// bit 7 blink.
using TextAttribute = std::uint8_t;
// Light grey on black: every cell and the current colour at the start, and
// the error report's colour.
inline constexpr TextAttribute kLightGreyOnBlack = 0x07;

// Texts are strings of single-byte characters (code page 437), 0 to 255 of
// them. std::string holds the bytes; nothing here treats them as UTF-8.
using Text = std::string;
using TextView = std::string_view;

// 1-based (row, column).
struct ScreenPos {
  int row = 1;
  int column = 1;
  friend bool operator==(const ScreenPos&, const ScreenPos&) = default;
};

struct Cell {
  std::uint8_t glyph = ' ';
  TextAttribute attribute = kLightGreyOnBlack;
  friend bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr int kScreenRows = 25;
inline constexpr int kTextWindowRows = 24;  // rows 1-24 scroll; row 25 never does
inline constexpr int kKeyLineRow = 25;
inline constexpr int kMaxWidth = 80;
inline constexpr int kNarrowWidth = 40;
inline constexpr int kSoftKeySlots = 12;
inline constexpr int kSoftKeyTextMax = 15;
inline constexpr std::size_t kTextMax = 255;

}  // namespace mkd
