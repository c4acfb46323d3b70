// Arbitrary bytes as a session module file. The first byte steers: bit 0
// makes the checksum right before checking (so that the fuzzer gets past it
// to the checks behind it), bit 1 is the processor probe's answer, bit 2
// expects the version and mark the file itself declares (so that whole
// modules are accepted), bit 3 reads as the browser build does (its code
// form the side module). The rest is the file, of either layout: one code
// section, or a table of one of each form. The reader must answer one of
// its codes without reading outside the input; header and whole-file checks
// must agree; an accepted module's views lie inside the input, its code is
// the section of the expected form, its texts fill their section, and
// writing its contents again gives the same bytes.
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
  expect.code_form = (control & 8) ? mkd::CodeForm::WasmSideModule : mkd::CodeForm::ElfSharedObject;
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
  Check(layout.code.size() == layout.code_section.size && mkd::CodeIsOfForm(layout.code, expect.code_form));
  Check(layout.header.CodeFor(expect.code_form) != nullptr);
  const mkd::ModuleContents again = mkd::ContentsOf(file);
  std::size_t text_bytes = 0;
  for (const std::string& text : again.texts) text_bytes += 1 + text.size();
  Check(text_bytes == layout.header.texts_size && again.texts.size() == layout.header.texts_count);
  Check(mkd::EncodeModule(again) == file);
  return 0;
}
