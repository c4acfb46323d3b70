#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "modules/code_image.h"
#include "modules/unique_fd.h"

// The code is copied into an anonymous memory file and the dynamic loader
// opens it from there by its name under /proc.
namespace mkd {
namespace {

// Failing to copy the code into memory, or to map it, is a lack of memory
// for the module; anything else is the system refusing as for a file.
int CodeOfLoadError(int error_number) {
  if (error_number == ENOMEM || error_number == ENOSPC || error_number == EFBIG) return kErrorModuleTooLarge;
  return CodeOfFileError(error_number);
}

// A file-size limit (RLIMIT_FSIZE) counts the memory file too, and a write
// past it would end the process with SIGXFSZ. Ignored for the write, the
// signal leaves EFBIG, reported as the module not fitting; the disposition
// found (the default, or an ignore inherited from the parent) is put back
// before the module runs. No handler of this program is ever set for it.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGXFSZ, &ignore, &before_) == 0;
  }
  ~IgnoreFileSizeSignal() {
    if (saved_) ::sigaction(SIGXFSZ, &before_, nullptr);
  }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  struct sigaction before_ {};
  bool saved_ = false;
};

bool WriteAll(int fd, std::span<const std::uint8_t> data) {
  const IgnoreFileSizeSignal no_sigxfsz;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The memory file by a name that leads to it from any process: a debugger
// reads a loaded object by the name the dynamic loader was given, and under
// /proc/self that would be a descriptor of the debugger's own (gdb found its
// pipes there and waited for good).
std::string FdPath(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

// The loader knows a loaded object first by the name it was opened under.
// An earlier module opened as /proc/PID/fd/N and still loaded would be
// handed back for a new module whose memory file happens to get number N
// again, so the new one moves to a number no loaded object is known by.
// Returns 0, or the errno of a failed move. At most kMaxLoadedModules
// objects of ours are loaded, so as many moves always find a free name.
int MoveToUnusedFdName(UniqueFd& memory) {
  for (int moves = 0; moves <= kMaxLoadedModules; ++moves) {
    void* loaded = ::dlopen(FdPath(memory.Get()).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (loaded == nullptr) return 0;
    ::dlclose(loaded);
    const int moved = ::fcntl(memory.Get(), F_DUPFD_CLOEXEC, memory.Get() + 1);
    if (moved < 0) return errno;
    memory.Reset(moved);
  }
  return ENOMEM;
}

// The dynamic loader opens the memory file by its name under /proc. Where
// /proc is not mounted (a container, a chroot) the name leads nowhere, and
// the loader would say only that it cannot open a file: the module would be
// reported as a bad file when it is the system that cannot load it.
// Returns 0, or the errno of reaching the memory file by its name.
int MemoryFileReachable(int fd) {
  struct stat by_fd {};
  struct stat by_name {};
  if (::fstat(fd, &by_fd) != 0) return errno;
  if (::stat(FdPath(fd).c_str(), &by_name) != 0) return errno;
  // Something else mounted there (not the proc file system) names another file.
  if (by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino) return ENOENT;
  return 0;
}

// Whether a debugger traces this process (TracerPid in /proc/self/status):
// it reads a loaded object's file when it needs it, long after the load, so
// the memory file then stays open for as long as the code is loaded (for
// good: a module is never unloaded). Without one it is closed before the
// module starts, and the module finds no descriptor of the console's.
bool TracedByDebugger() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  }
  std::fclose(status);
  return tracer != 0;
}

}  // namespace

void* OpenCodeImage(std::span<const std::uint8_t> code, const std::string& label,
                    const std::function<void()>& release_file, StepFailure& failed) {
  UniqueFd memory(::memfd_create(label.c_str(), MFD_CLOEXEC));
  if (!memory || !WriteAll(memory.Get(), code)) {
    failed = {CodeOfLoadError(errno), errno};
    return nullptr;
  }
  release_file();
  if (const int error_number = MemoryFileReachable(memory.Get()); error_number != 0) {
    failed = {kErrorOtherRefusal, error_number, kCauseNoProc};
    return nullptr;
  }
  if (const int error_number = MoveToUnusedFdName(memory); error_number != 0) {
    failed = {CodeOfLoadError(error_number), error_number};
    return nullptr;
  }
  // A code section the dynamic loader refuses (bad relocations, missing
  // libraries, a mapping that fails) is reported as not a session module:
  // the loader does not tell these causes apart in a way worth more.
  void* handle = ::dlopen(FdPath(memory.Get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) failed = {kErrorNotASessionModule};
  if (handle != nullptr && TracedByDebugger()) memory.Release();
  return handle;
}

LoadedModule::CodeSpan CodeImageSpan(void* handle) {
  LoadedModule::CodeSpan span;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return span;
  span.base = map->l_addr;
  span.begin = UINTPTR_MAX;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<LoadedModule::CodeSpan*>(data);
        if (info->dlpi_addr != s->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          s->begin = std::min<std::uintptr_t>(s->begin, info->dlpi_addr + ph.p_vaddr);
          s->end = std::max<std::uintptr_t>(s->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 1;
      },
      &span);
  if (span.end <= span.begin) span = {};
  return span;
}

}  // namespace mkd
