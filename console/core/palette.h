// The sixteen PC text colours: their VGA RGB values and their places in the
// terminal's sixteen-colour (ANSI) numbering.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mkd {

// The sixteen colours by name, as SetColour takes them (0-7 also as
// backgrounds; 16 and up blink).
enum PcColour : std::int16_t {
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kMagenta = 5,
  kBrown = 6,
  kLightGrey = 7,
  kDarkGrey = 8,
  kLightBlue = 9,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kLightMagenta = 13,
  kYellow = 14,
  kWhite = 15,
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The VGA DAC's default text palette (6-bit levels 0x00/0x15/0x2A/0x3F scaled
// to 8 bits), as the Linux console also loads it. Colour 6 is brown AA5500,
// not the dark yellow AAAA00 of a plain RGBI decoding.
inline constexpr std::array<Rgb, 16> kVgaPalette = {{
    {0x00, 0x00, 0x00},  //  0 black
    {0x00, 0x00, 0xAA},  //  1 blue
    {0x00, 0xAA, 0x00},  //  2 green
    {0x00, 0xAA, 0xAA},  //  3 cyan
    {0xAA, 0x00, 0x00},  //  4 red
    {0xAA, 0x00, 0xAA},  //  5 magenta
    {0xAA, 0x55, 0x00},  //  6 brown
    {0xAA, 0xAA, 0xAA},  //  7 light grey
    {0x55, 0x55, 0x55},  //  8 dark grey
    {0x55, 0x55, 0xFF},  //  9 light blue
    {0x55, 0xFF, 0x55},  // 10 light green
    {0x55, 0xFF, 0xFF},  // 11 light cyan
    {0xFF, 0x55, 0x55},  // 12 light red
    {0xFF, 0x55, 0xFF},  // 13 light magenta
    {0xFF, 0xFF, 0x55},  // 14 yellow
    {0xFF, 0xFF, 0xFF},  // 15 white
}};

// The PC numbers colours blue = 1, red = 4; ANSI numbers them red = 1,
// blue = 4. Swapping those two bits maps either way (the Linux kernel's
// color_table does the same).
constexpr int PcToAnsiColour(int pc) { return (pc & 0b1010) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

// Loads kVgaPalette into the Linux console: ESC ] P n rrggbb for each colour,
// n in ANSI numbering. Only for TERM=linux: any other terminal takes ESC ] as
// the start of an OSC string and may swallow what follows.
std::string LinuxConsolePaletteBytes();

// Gives the Linux console its default palette back (whatever setvtrgb or the
// boot parameters made the default).
inline constexpr std::string_view kLinuxConsolePaletteReset = "\x1b]R";

}  // namespace mkd
