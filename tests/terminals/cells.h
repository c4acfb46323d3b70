// A terminal's screen as the suite reads it back: glyph and colours per cell,
// as far as that terminal lets them be read, and the parser for the
// SGR-coded screen dumps that tmux (`capture-pane -e`) and xterm (its
// print-immediate file) write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mkd::terminals {

struct Colour {
  enum class Kind {
    Unknown,  // the terminal does not tell (a trailing cleared cell in a dump)
    Default,  // the terminal's own default colour
    Indexed,  // palette entry `index`
    Direct,   // 24-bit `r g b`
  };
  Kind kind = Kind::Unknown;
  int index = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  static Colour Indexed(int i) { return {Kind::Indexed, i}; }
  static Colour Direct(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Direct, 0, r, g, b}; }
  std::string Describe() const;  // "?", "default", "index 4", "#AAAAAA"
};

struct TermCell {
  char32_t code_point = U' ';
  Colour fg;
  Colour bg;
  bool blink = false;
  // False for a cell beyond what the dump holds: blank, colours unknown.
  bool read = false;
};

struct Pos {
  int row = 1;  // 1-based
  int col = 1;
  friend bool operator==(Pos, Pos) = default;
};

struct Snapshot {
  int rows = 0;
  int cols = 0;
  std::vector<TermCell> cells;  // row-major
  std::optional<Pos> cursor;    // none: the terminal does not tell
  std::optional<bool> cursor_visible;
  // The terminal modes it reports (tmux's pane flags, xterm.js's modes).
  std::map<std::string, std::string> modes;
  int bells = -1;  // -1: not counted
  // Cells a dump left out, read from a client attached to the terminal.
  int read_from_client = 0;

  // Where row `row`, column `col` (1-based) is in `cells`; no bounds check.
  std::size_t Index(int row, int col) const {
    return static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col - 1);
  }
  // Outside the grid: a blank cell that was not read.
  const TermCell& At(int row, int col) const;
  std::string Text(int row, int col, int length) const;  // UTF-8
  std::string Dump() const;                              // every row, for messages
};

// Fills `rows` x `cols` cells from a dump of text lines with SGR sequences
// (other escape sequences are skipped; the SGR state carries across lines as
// tmux writes it).
Snapshot ParseSgrDump(const std::string& dump, int rows, int cols);

}  // namespace mkd::terminals
