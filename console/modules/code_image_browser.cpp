#include <dlfcn.h>
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/code_image.h"

namespace mkd {
namespace {

// What a side module imports and the program does not export: the names,
// joined by ", ", written to `names` (cut to `capacity` - 1 bytes); empty
// when the program has them all. The dynamic loader would load such a
// module all the same and fail only at the first call of a missing function
// (a JavaScript error that stops the program), so the hand-off asks first,
// with the loader's own lookup: what it finds here, a call finds at run
// time. Code that is not WebAssembly at all is left to the loader to refuse.
EM_JS(void, mkd_missing_imports, (const std::uint8_t* code, std::size_t size, char* names, std::size_t capacity), {
  let module;
  try {
    module = new WebAssembly.Module(HEAPU8.slice(code, code + size));
  } catch (e) {
    if (capacity > 0) HEAPU8[names] = 0;
    return;
  }
  // Set up by the loader for every module.
  const given = [ 'memory', '__indirect_function_table', '__stack_pointer', '__memory_base', '__table_base' ];
  const own = new Set();
  for (const defined of WebAssembly.Module.exports(module)) own.add(defined.name);
  const missing = [];
  for (const wanted of WebAssembly.Module.imports(module)) {
    if (![ 'env', 'GOT.mem', 'GOT.func' ].includes(wanted.module)) continue;
    const name = wanted.name;
    if (given.includes(name) || own.has(name) || missing.includes(name)) continue;
    if (!resolveGlobalSymbol(name, false)) missing.push(name);
  }
  stringToUTF8(missing.join(', '), names, capacity);
});

std::string MissingImports(std::span<const std::uint8_t> code) {
  char names[512];
  mkd_missing_imports(code.data(), code.size(), names, sizeof names);
  return names;
}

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
  // The report's words name what is missing; they are read once, when the
  // report is written, and there is one hand-off at a time.
  static std::string missing_words;
  if (const std::string missing = MissingImports(code); !missing.empty()) {
    missing_words =
        "not a session module for the browser: it uses " + missing + ", which the browser's program does not provide";
    failed = {kErrorNotASessionModule, 0, missing_words.c_str()};
    return nullptr;
  }
  void* handle = LoadFromPageFiles(code, label);
  if (handle == nullptr) failed = {kErrorNotASessionModule};
  return handle;
}

// The browser's loader keeps no map of where a side module lies.
LoadedModule::CodeSpan CodeImageSpan(void* /*handle*/) { return {}; }

}  // namespace mkd
