/*
 * Builds the Linux console's palette string: sixteen sequences of ten bytes, in ANSI order.
 */
#include "core/palette.h"

namespace mkd {

std::string LinuxConsolePaletteBytes() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{16} * 10);
  for (int ansi = 0; ansi < 16; ++ansi) {
    // The bit swap is its own inverse, so ANSI 1 fetches PC 4, red.
    const Rgb& c = kVgaPalette[PcToAnsiColour(ansi)];
    out += "\x1b]P";
    out += kHex[ansi];
    for (std::uint8_t v : {c.red, c.green, c.blue}) {
      out += kHex[v >> 4];
      out += kHex[v & 15];
    }
  }
  return out;
}

}  // namespace mkd
