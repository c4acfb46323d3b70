// Code page 437 glyphs: the table against glibc's IBM437 converter, the
// pictures of the control range, and the way back from Unicode.
#include "core/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

namespace mkd {
namespace {

// glibc's IBM437 charmap, which agrees with Unicode's CP437.TXT. It maps the
// control range 0x00-0x1F and 0x7F to controls, not to the pictures the PC
// screen shows, so those are checked apart.
std::string IconvIbm437(std::uint8_t byte) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's documented error value
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return {};
  }
  char in = static_cast<char>(byte);
  char out[8];
  char* in_ptr = &in;
  char* out_ptr = out;
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) {
    return {};
  }
  return std::string(out, static_cast<std::size_t>(out_ptr - out));
}

TEST(Cp437, PrintableHalvesMatchGlibcIbm437) {
  ASSERT_FALSE(IconvIbm437('A').empty()) << "glibc's IBM437 converter is not installed";
  for (int byte = 0x20; byte <= 0xFF; ++byte) {
    if (byte == 0x7F) {
      continue;
    }
    EXPECT_EQ(Cp437ToUtf8(static_cast<std::uint8_t>(byte)), IconvIbm437(static_cast<std::uint8_t>(byte)))
        << "byte 0x" << std::hex << byte;
  }
}

TEST(Cp437, ControlRangeShowsThePcPictures) {
  // From the Linux kernel's cp437.uni, which draws the PC's glyphs.
  struct Case {
    std::uint8_t byte;
    std::string_view utf8;
  };
  const Case cases[] = {
      {0x00, " "},       // blank
      {0x01, "\u263A"},  // white smiling face
      {0x07, "\u2022"},  // bullet
      {0x0A, "\u25D9"},  // inverse white circle
      {0x0D, "\u266A"},  // eighth note
      {0x1B, "\u2190"},  // leftwards arrow: the key line shows byte 13 as this
      {0x1D, "\u2194"},  // left right arrow
      {0x1F, "\u25BC"},  // black down-pointing triangle
      {0x7F, "\u2302"},  // house
      {0xFF, "\u00A0"},  // no-break space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8) << "byte 0x" << std::hex << int{c.byte};
  }
}

// Nothing the renderer writes for a cell may act on the terminal: no glyph's
// UTF-8 holds a C0 control, DEL or a C1 control.
TEST(Cp437, NoGlyphIsAControl) {
  std::set<char32_t> seen;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t cp = Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << "byte 0x" << std::hex << byte;
    for (char ch : Cp437ToUtf8(static_cast<std::uint8_t>(byte))) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7F) << "byte 0x" << std::hex << byte;
    }
    if (byte != 0x00) {
      EXPECT_TRUE(seen.insert(cp).second) << "two bytes share U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

TEST(Cp437, UnicodeMapsBack) {
  for (int byte = 1; byte < 256; ++byte) {
    EXPECT_EQ(UnicodeToCp437(Cp437ToUnicode(static_cast<std::uint8_t>(byte))), byte) << "byte 0x" << std::hex << byte;
  }
  EXPECT_EQ(UnicodeToCp437(U'\0'), 0x00);
  EXPECT_EQ(UnicodeToCp437(U' '), 0x20);
  for (const Cp437Alternate& alt : kCp437Alternates) {
    EXPECT_EQ(UnicodeToCp437(alt.code_point), alt.byte)
        << "U+" << std::hex << static_cast<std::uint32_t>(alt.code_point);
  }
  for (char32_t none : {U'\u0080', U'\u00A6', U'\u4E00', U'\uFFFF', U'\U0001F600', char32_t{0x110000}}) {
    EXPECT_EQ(UnicodeToCp437(none), -1) << "U+" << std::hex << static_cast<std::uint32_t>(none);
  }
}

}  // namespace
}  // namespace mkd
