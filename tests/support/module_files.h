// Module files for tests: a side module's smallest opening, and a module
// file cut down to its shared object alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/module_format.h"

namespace mkd {

// The opening of a WebAssembly side module: magic, version 1, and the
// custom section `section_name` ("dylink.0", here with an empty body), then
// filler up to 96 bytes. A native build never loads it; its reader only
// checks the opening.
inline std::vector<std::uint8_t> FakeWasmSideModule(std::string_view section_name = "dylink.0") {
  std::vector<std::uint8_t> code = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00, 0x00};
  code.push_back(static_cast<std::uint8_t>(1 + section_name.size()));
  code.push_back(static_cast<std::uint8_t>(section_name.size()));
  code.insert(code.end(), section_name.begin(), section_name.end());
  code.resize(96, 0x0B);
  return code;
}

// A module file (of either version) written again with its shared object
// alone, as version 1: the layout whose fields a test may patch in place.
inline std::vector<std::uint8_t> SharedObjectOnly(std::span<const std::uint8_t> file) {
  ModuleContents contents = ContentsOf(file);
  std::erase_if(contents.code, [](const ModuleCode& code) { return code.form != CodeForm::ElfSharedObject; });
  contents.format_version = kModuleFormatOneCode;
  return EncodeModule(contents);
}

}  // namespace mkd
