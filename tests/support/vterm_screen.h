// libvterm's cell grid behind one small class: bytes in, cells, cursor and
// the terminal's replies out. The renderer's tests, the end-to-end harness
// and the benchmarks' pseudo-terminal all read a screen through it; each
// sets the terminal up as it needs (alternate screen, bold as bright, its
// own default colours and palette).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mkd {

// One colour of a cell: red, green and blue as shown (a palette index looked
// up in the palette, the default colour as set), and what the cell holds.
struct VtColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  int index = -1;           // the palette index; -1 for a direct colour
  bool is_default = false;  // the terminal's own default colour
  std::uint32_t Packed() const { return std::uint32_t{red} << 16 | std::uint32_t{green} << 8 | blue; }
};

// One cell as the terminal holds it; reverse video is not applied to the
// colours.
struct VtCell {
  char32_t code_point = U' ';  // an empty cell reads as U+0020
  int width = 1;
  VtColour fg;
  VtColour bg;
  bool blink = false;
  bool bold = false;
  bool reverse = false;
};

struct VtRgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct VtermOptions {
  // An xterm has an alternate screen; without it the alternate screen's
  // modes are ignored and everything goes to the one screen.
  bool alternate_screen = false;
  // Bold with the colours 30-37 shows the bright colour, as in xterm.
  bool bold_is_bright = false;
  // The terminal's default colours, foreground and background; unset,
  // libvterm's.
  struct DefaultColours {
    VtRgb fg;
    VtRgb bg;
  };
  std::optional<DefaultColours> default_colours;
  // The colours of the palette indices 0-15 (ANSI order); unset, libvterm's.
  std::optional<std::array<VtRgb, 16>> palette;
};

class VtermScreen {
 public:
  VtermScreen(int rows, int cols, const VtermOptions& options = {});
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  // Parses what the program wrote.
  void Feed(std::string_view bytes);
  void Resize(int rows, int cols);
  // What the terminal answered since the last call (cursor position reports,
  // device attributes, status strings), taken.
  std::string TakeReplies();

  int Rows() const;
  int Cols() const;
  VtCell Cell(int row, int col) const;  // 1-based; no check of the bounds
  // The cell's glyph alone, cheaper to read (U+0020 for an empty cell).
  char32_t CodePoint(int row, int col) const;
  // The glyphs of `length` cells from (row, col) as UTF-8, clipped at the
  // right edge.
  std::string Text(int row, int col, int length) const;
  std::string RowText(int row) const { return Text(row, 1, Cols()); }
  int CursorRow() const;  // 1-based
  int CursorCol() const;
  bool CursorVisible() const;
  int BellCount() const;
  // Lines scrolled off the top of the screen.
  int ScrolledLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkd
