#include "core/escaped_text.h"

#include <cstdint>
#include <cstdio>

namespace mkd {
namespace {

void AppendHex(std::string& out, std::uint8_t byte) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  out += hex;
}

// The length of the well-formed UTF-8 character at the start of `text` that
// is not a C1 control, or 0 (RFC 3629's table: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t PrintableUtf8Length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = at(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080-U+009F are the C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string EscapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<std::uint8_t>(text.front());
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '\\') out += '\\';
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (byte >= 0x80) {
      if (const std::size_t length = PrintableUtf8Length(text); length != 0) {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
        continue;
      }
    }
    if (byte == 0x1B) {
      out += "\\e";
    } else {
      AppendHex(out, byte);
    }
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace mkd
