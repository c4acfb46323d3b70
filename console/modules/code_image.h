// A module's code section, loaded as a shared object straight from memory:
// nothing is written to disk. One implementation per system the console
// runs on: code_image_linux.cpp (a memory file handed to the dynamic
// loader) and code_image_browser.cpp (the page's in-memory file system);
// each build compiles its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/failure.h"
#include "modules/module_loader.h"

namespace mkd {

// Loads `code` under a name made from `label` and returns the dynamic
// loader's handle, or null with `failed` filled in. `release_file` is called
// once, when the module file is no longer needed: the code is then held
// elsewhere, or the load has failed.
void* OpenCodeImage(std::span<const std::uint8_t> code, const std::string& label,
                    const std::function<void()>& release_file, StepFailure& failed);

// Where the code behind `handle` lies; all 0 where the system does not say.
LoadedModule::CodeSpan CodeImageSpan(void* handle);

}  // namespace mkd
