// The hand-off's work up to the start of the module: find and open the
// module file, check it, release the program's variables, check memory, and
// load the module's code from memory.
//
// The code section is a shared object, loaded from memory (code_image.h),
// so nothing is written to disk, and the module file is closed before the
// module runs. Every failure closes what was
// opened and answers with the code the hand-off reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/module_format.h"
#include "core/screen_types.h"
#include "modules/processor_features.h"

struct mkd_console_api;

namespace mkd {

// Modules that hand off to one another never return, so each stays loaded
// under the next one: at most this many at once. Beyond it a hand-off is
// refused as a module that does not fit (258), before its code is loaded.
inline constexpr int kMaxLoadedModules = 32;

// How much more memory the program may take.
class MemoryProbe {
 public:
  virtual ~MemoryProbe() = default;
  // Bytes; none when nothing limits the program.
  virtual std::optional<std::uint64_t> AvailableBytes() const = 0;
};

// The smallest of: RLIMIT_AS less the address space in use, RLIMIT_DATA less
// the data in use (both from /proc/self/statm), and the system's MemAvailable.
class ProcessMemory final : public MemoryProbe {
 public:
  std::optional<std::uint64_t> AvailableBytes() const override;
};

// A module loaded and ready to start. Its code stays mapped as long as this
// object lives.
class LoadedModule {
 public:
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Runs the module's entry point; returns when the module returns.
  void Start(const mkd_console_api* console) const;

  // The module's own texts, in the order of its texts file.
  std::size_t TextCount() const { return text_offsets_.size(); }
  // Empty optional past the end.
  std::optional<TextView> TextAt(std::size_t index) const;

  const ModuleHeader& Header() const { return header_; }

  // Where the code lies: its load address (what its own addresses are
  // counted from) and the span of its mapped segments; all 0 when unknown.
  struct CodeSpan {
    std::uintptr_t base = 0;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
  };
  CodeSpan Span() const;

 private:
  friend class ModuleLoader;
  using Entry = void (*)(const mkd_console_api*);
  LoadedModule(void* handle, Entry entry, const ModuleHeader& header, std::vector<char> text_bytes,
               std::vector<std::uint32_t> text_offsets);

  void* handle_;
  Entry entry_;
  ModuleHeader header_;
  std::vector<char> text_bytes_;             // the texts section as in the file
  std::vector<std::uint32_t> text_offsets_;  // of each text's length byte
};

class ModuleLoader {
 public:
  // All the hand-off learned: the name as it was opened, and either the
  // module ready to start or why not.
  struct Result {
    std::string path;  // ModuleFileName of the name handed in
    // What stood there when the open looked (Unknown: nothing it could see).
    PathKind kind = PathKind::Unknown;
    StepFailure failure;  // code 0: `module` is ready to start
    std::unique_ptr<LoadedModule> module;
  };
  // Null members stand for the real machine.
  struct Probes {
    const ProcessorProbe* processor = nullptr;
    const MemoryProbe* memory = nullptr;
  };

  ModuleLoader();
  explicit ModuleLoader(Probes probes);

  // Steps 1 to 8 of the hand-off, up to the start. `release_variables` is
  // called once the module file has passed its checks, before memory is
  // looked at; it is not called when a check fails.
  Result Prepare(TextView name, const std::function<void()>& release_variables);

 private:
  // Steps 3 to 8 for `result.path`; the module, once ready, goes into
  // `result.module`.
  StepFailure Load(Result& result, const std::function<void()>& release_variables);

  HostProcessor host_processor_;
  ProcessMemory process_memory_;
  const ProcessorProbe& processor_;
  const MemoryProbe& memory_;
};

// The name as it is opened: cut to 255 characters, ".SMD" appended unless a
// "." comes before any "\" or "/" in the last four characters counted from
// the end, and "\" turned into the "/" of this system.
std::string ModuleFileName(TextView name);

// The hand-off's code for an errno of opening or reading the module file.
int CodeOfFileError(int error_number);

}  // namespace mkd
