#include <dlfcn.h>
#include <emscripten.h>

#include "modules/code_image.h"

namespace mkd {
namespace {

// The browser's dynamic loader reads code only from the in-memory file
// system of the thread that calls it (the page's file set, where the module
// file is, belongs to the page's own thread). The code is put there under a
// name no module loaded before has had, since a name once loaded is handed
// back as that module, and the file goes once the code is in.
//
// On a thread other than the page's, this Emscripten's loader takes the
// module's memory from malloc without clearing it (the module's start-up
// then finds a stale "already set up" flag and leaves its data unwritten)
// and does not run the module's constructors. This is the one thread that
// loads and runs modules, so it does both steps itself.
void* LoadFromPageFiles(std::span<const std::uint8_t> code, const std::string& label) {
  static int loaded_count = 0;
  const std::string name = "/mkd-code-" + std::to_string(++loaded_count) + "-" + label;
  const int written = EM_ASM_INT(
      {
        if (!getMemory.clears) {
          const take = getMemory;
          getMemory = function(size) {
            const at = take(size);
            if (at) HEAPU8.fill(0, at, at + size);
            return at;
          };
          getMemory.clears = true;
        }
        try {
          FS.writeFile(UTF8ToString($0), HEAPU8.subarray($1, $1 + $2));
          return 1;
        } catch (e) {
          return 0;
        }
      },
      name.c_str(), code.data(), code.size());
  if (written == 0) return nullptr;
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  EM_ASM({ FS.unlink(UTF8ToString($0)); }, name.c_str());
  if (handle != nullptr) {
    if (auto init = reinterpret_cast<void (*)()>(::dlsym(handle, "__wasm_call_ctors"))) init();
  }
  return handle;
}

}  // namespace

void* OpenCodeImage(std::span<const std::uint8_t> code, const std::string& label,
                    const std::function<void()>& release_file, StepFailure& failed) {
  release_file();
  void* handle = LoadFromPageFiles(code, label);
  if (handle == nullptr) failed = {kErrorNotASessionModule};
  return handle;
}

// The browser's loader keeps no map of where a side module lies.
LoadedModule::CodeSpan CodeImageSpan(void* /*handle*/) { return {}; }

}  // namespace mkd
