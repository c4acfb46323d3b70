// Arbitrary bytes as a session module file. The first byte steers: bit 0
// makes the checksum right before checking (so that the fuzzer gets past it
// to the checks behind it), bit 1 is the processor probe's answer, bit 2
// expects the version and mark the file itself declares (so that whole
// modules are accepted). The rest is the file. The reader must answer one of
// its codes without reading outside the input; header and whole-file checks
// must agree; an accepted module's views lie inside the input, its texts fill
// their section, and writing its contents again gives the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/module_format.h"

namespace {
struct FixedProbe final : mkd::ProcessorProbe {
  bool answer = false;
  bool Supports(std::string_view) const override { return answer; }
};
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
bool Inside(std::span<const std::uint8_t> part, const std::vector<std::uint8_t>& whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((control & 1) && file.size() >= mkd::kModuleHeaderSize) {
    const std::uint32_t crc = mkd::ModuleChecksum(file);
    for (int i = 0; i < 4; ++i) file[mkd::module_field::kChecksum + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  FixedProbe probe;
  probe.answer = (control & 2) != 0;
  mkd::ModuleExpectations expect{1, 0x6D6B64, &probe};
  const mkd::HeaderCheck head = mkd::ReadModuleHeader(file);
  if ((control & 4) && head.code == 0) {
    expect.console_version = head.header.console_version;
    expect.mark = head.header.mark;
  }

  const mkd::ModuleCheck check = mkd::CheckModule(file, expect);
  Check(check.code == 0 || check.code == 203 || check.code == 204 || check.code == 205 || check.code == 206);
  if (head.code != 0) Check(check.code == 206);
  if (check.code != 0) return 0;

  const mkd::ModuleLayout& layout = check.layout;
  Check(Inside(layout.code, file) && Inside(layout.texts.Bytes(), file));
  Check(layout.code.size() == layout.header.code_size);
  mkd::ModuleContents again;
  again.console_version = layout.header.console_version;
  again.feature = std::string(layout.header.Feature());
  again.mark = layout.header.mark;
  again.image_size = layout.header.image_size;
  again.code = layout.code;
  std::size_t text_bytes = 0;
  layout.texts.ForEach([&](std::string_view text) {
    text_bytes += 1 + text.size();
    again.texts.emplace_back(text);
  });
  Check(text_bytes == layout.header.texts_size && again.texts.size() == layout.header.texts_count);
  Check(mkd::EncodeModule(again) == file);
  return 0;
}
