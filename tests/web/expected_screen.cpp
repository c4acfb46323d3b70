// expected-screen [TYPED]: the menu's painted screen, with TYPED in its entry
// box, as JSON: 25 rows of 80 cells, each {"ch", "fg", "bg", "blink",
// "blank"} with the glyph as Unicode and the colours as VGA "#rrggbb".
#include <cstdio>
#include <string>

#include "core/cp437.h"
#include "core/palette.h"
#include "menu_picture.h"

namespace {

std::string Hex(const mkd::Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red, c.green, c.blue);
  return text;
}

// The glyph as a JSON string (the menu's glyphs need no escapes but these).
std::string Quoted(std::uint8_t glyph) {
  const std::string_view utf8 = mkd::Cp437ToUtf8(glyph);
  std::string out = "\"";
  if (utf8 == "\"" || utf8 == "\\") out += '\\';
  out += utf8;
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mkd::e2e;
  ScreenModel model = PaintedMenu();
  if (argc > 1) PutEntry(model, argv[1]);
  std::string out = "[\n";
  for (int row = 1; row <= kMenuRows; ++row) {
    out += " [";
    for (int col = 1; col <= kMenuCols; ++col) {
      const ExpectedCell& cell = model.At(row, col);
      const auto fg = mkd::kVgaPalette[cell.attribute & 0x0F];
      const auto bg = mkd::kVgaPalette[(cell.attribute >> 4) & 0x07];
      out += "{\"ch\":" + Quoted(cell.glyph) + ",\"fg\":\"" + Hex(fg) + "\",\"bg\":\"" + Hex(bg) +
             "\",\"blink\":" + ((cell.attribute & 0x80) != 0 ? "true" : "false") +
             ",\"blank\":" + (cell.glyph == ' ' ? "true" : "false") + "}";
      if (col < kMenuCols) out += ',';
    }
    out += row < kMenuRows ? "],\n" : "]\n";
  }
  out += "]\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
