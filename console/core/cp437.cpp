#include "core/cp437.h"

#include <algorithm>

namespace mkd {
namespace {

struct ReverseEntry {
  char32_t code_point;
  std::uint8_t byte;
};

constexpr std::size_t kReverseSize = 256 + kCp437Alternates.size();

// Sorted by code point, built at compile time. 0x00 enters as U+0000, not as
// the blank it is shown as, so that U+0020 has the single answer 0x20.
constexpr std::array<ReverseEntry, kReverseSize> MakeReverseTable() {
  std::array<ReverseEntry, kReverseSize> table{};
  std::size_t n = 0;
  for (std::size_t byte = 0; byte < 256; ++byte) {
    table[n++] = {byte == 0 ? char32_t{0} : kCp437Glyphs[byte], static_cast<std::uint8_t>(byte)};
  }
  for (const Cp437Alternate& alt : kCp437Alternates) {
    table[n++] = {alt.code_point, alt.byte};
  }
  std::sort(table.begin(), table.end(),
            [](const ReverseEntry& a, const ReverseEntry& b) { return a.code_point < b.code_point; });
  return table;
}

constexpr std::array<ReverseEntry, kReverseSize> kReverse = MakeReverseTable();

constexpr bool CodePointsUnique() {
  for (std::size_t i = 1; i < kReverse.size(); ++i) {
    if (kReverse[i - 1].code_point == kReverse[i].code_point) {
      return false;
    }
  }
  return true;
}
static_assert(CodePointsUnique(), "a code point names two CP437 bytes");

}  // namespace

int UnicodeToCp437(char32_t code_point) {
  const auto it = std::lower_bound(kReverse.begin(), kReverse.end(), code_point,
                                   [](const ReverseEntry& e, char32_t cp) { return e.code_point < cp; });
  if (it == kReverse.end() || it->code_point != code_point) {
    return -1;
  }
  return it->byte;
}

}  // namespace mkd
