#include "modules/module_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "modules/code_image.h"
#include "modules/module_api.h"
#include "modules/unique_fd.h"

namespace mkd {
namespace {

// The system's causes for a failed open or read, and the code the hand-off
// reports for each. Causes not listed are "any other refusal" (51). No row
// gives 27 (printer out of paper): no printer lies on the path of a read.
struct FileErrorRow {
  int error_number;
  int code;
};
constexpr FileErrorRow kFileErrors[] = {
    {ENOENT, kErrorFileNotFound},        // no such file (a missing directory in the path is 76, see CodeOfOpenError)
    {ENAMETOOLONG, kErrorFileNotFound},  // a name longer than any file can have: no such file
    {ELOOP, kErrorFileNotFound},         // symbolic links that end nowhere: no such file
    {ENOTDIR, kErrorPathNotFound},       // a part of the path that should be a directory is not one
    {EMFILE, kErrorTooManyFiles},        // too many files open in the program
    {ENFILE, kErrorTooManyFiles},        // ... or in the whole system
    {EACCES, kErrorAccessDenied},        // access denied
    {EPERM, kErrorAccessDenied},         // ... by a rule other than the permission bits
    {EISDIR, kErrorAccessDenied},        // the name is that of a directory
    {ENOMEM, kErrorOutOfMemory},         // the kernel lacks memory for the request
    {ENOMEDIUM, kErrorDriveNotReady},    // no medium in the drive: the drive is not ready
    {EBUSY, kErrorDriveNotReady},        // the device is held by someone else: not ready
    {EAGAIN, kErrorDriveNotReady},       // a mandatory lock holds the file for now: not ready
    {EIO, kErrorDeviceIo},               // the device could not read the data: a read fault
    {EMEDIUMTYPE, kErrorDeviceIo},       // a medium of a type the drive does not recognise
    {EROFS, kErrorWriteProtected},       // write-protected (a read-only open does not meet it; kept for completeness)
    {ENXIO, kErrorDeviceUnavailable},    // a device file whose unit does not exist
    {ENODEV, kErrorDeviceUnavailable},   // a device the system does not recognise
    {ESTALE, kErrorDeviceUnavailable},   // a network file system lost the file under us: a device failure
};

// ENOENT says only that something on the path is missing; the report tells
// a missing file (53) from a missing directory (76).
bool ParentDirectoryMissing(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;  // the current directory
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

PathKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return PathKind::Directory;
  return S_ISREG(mode) ? PathKind::RegularFile : PathKind::Other;
}

// `at` is what stands at the path, looked at once the open failed (none:
// nothing could be seen there).
int CodeOfOpenError(int error_number, const std::string& path, const std::optional<mode_t>& at) {
  if (error_number == ENOENT && ParentDirectoryMissing(path)) return kErrorPathNotFound;
  // Opening a socket fails with ENXIO, the errno of a missing device unit;
  // a socket is one more name that is no file, as a FIFO or a directory is.
  if (error_number == ENXIO && at && S_ISSOCK(*at)) return CodeOfFileError(EISDIR);
  return CodeOfFileError(error_number);
}

struct ReadResult {
  std::size_t bytes = 0;
  int error_number = 0;  // 0: end of file or `size` bytes read
};
ReadResult ReadUpTo(int fd, std::uint8_t* data, std::size_t size) {
  ReadResult r;
  while (r.bytes < size) {
    const ssize_t n = ::read(fd, data + r.bytes, size - r.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error_number = errno;
      break;
    }
    if (n == 0) break;
    r.bytes += static_cast<std::size_t>(n);
  }
  return r;
}

std::atomic<int> loaded_modules{0};
static_assert(kMaxLoadedModules == 32, "the words of the refusal name the limit");

std::string MemoryFileLabel(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string label = slash == std::string::npos ? path : path.substr(slash + 1);
  label.resize(std::min<std::size_t>(label.size(), 200));  // memfd names are limited to 249 bytes
  return label;
}

std::optional<std::uint64_t> ReadMemAvailableBytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return std::nullopt;
  std::optional<std::uint64_t> result;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      result = static_cast<std::uint64_t>(kib) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

// The dynamic loader's handle of a module's code: closed on every way out
// unless a LoadedModule takes it over.
class CodeHandle {
 public:
  explicit CodeHandle(void* handle = nullptr) : handle_(handle) {}
  ~CodeHandle() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  CodeHandle(const CodeHandle&) = delete;
  CodeHandle& operator=(const CodeHandle&) = delete;
  CodeHandle(CodeHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  explicit operator bool() const { return handle_ != nullptr; }
  void* Get() const { return handle_; }
  void* Release() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_;
};

// Steps 2 to 4: the open, and what was opened must be a plain file.
// `file_size` is its size as it was then, `kind` what stands at the path:
// seen through the open file, or looked at once when the open failed.
StepFailure OpenModuleFile(const std::string& path, UniqueFd& file, std::uint64_t& file_size, PathKind& kind) {
  if (path.find('\0') != std::string::npos) return {kErrorFileNotFound};  // no file has such a name
  do {
    // O_NONBLOCK: a FIFO of that name must not hang the open waiting for a
    // writer; it is refused below like every file that is not a plain one.
    file.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!file && errno == EINTR);
  struct stat st {};
  if (!file) {
    const int error_number = errno;
    std::optional<mode_t> at;
    if (::stat(path.c_str(), &st) == 0) at = st.st_mode;
    if (at) kind = KindOf(*at);
    return {CodeOfOpenError(error_number, path, at), error_number};
  }
  if (::fstat(file.Get(), &st) != 0) {
    const int error_number = errno;
    return {CodeOfFileError(error_number), error_number};
  }
  kind = KindOf(st.st_mode);
  // A directory opens for reading on this system; like a FIFO or a device it
  // is no file a module can be read from, and the report is access denied.
  if (kind != PathKind::RegularFile) return {CodeOfFileError(EISDIR)};
  file_size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// A file that ends before `size` bytes is not a session module.
StepFailure ReadExactly(int fd, std::uint8_t* data, std::size_t size) {
  const ReadResult got = ReadUpTo(fd, data, size);
  if (got.error_number != 0) return {CodeOfFileError(got.error_number), got.error_number};
  if (got.bytes < size) return {kErrorNotASessionModule};
  return {};
}

// The whole file into `bytes`, its header (already read as `head`) first:
// exactly the `file_size` the header gives, and not a byte more.
StepFailure ReadWholeFile(int fd, std::span<const std::uint8_t> head, std::uint64_t file_size,
                          std::vector<std::uint8_t>& bytes) {
  if (head.size() > file_size) return {kErrorNotASessionModule};  // no header declares less than itself
  try {
    bytes.resize(file_size);
  } catch (const std::bad_alloc&) {
    return {kErrorOutOfMemory, ENOMEM};
  }
  std::copy(head.begin(), head.end(), bytes.begin());
  if (const StepFailure failed = ReadExactly(fd, bytes.data() + head.size(), bytes.size() - head.size());
      failed.code != 0) {
    return failed;
  }
  std::uint8_t extra = 0;
  const ReadResult got = ReadUpTo(fd, &extra, 1);  // the file may have grown since fstat
  if (got.error_number != 0) return {CodeOfFileError(got.error_number), got.error_number};
  if (got.bytes != 0) return {kErrorNotASessionModule};
  return {};
}

// Step 7, from the sizes alone: the code this build loads and its data must
// fit into the memory left (258), the texts into their room (7).
StepFailure MemoryRefusal(const ModuleHeader& h, const CodeSection& own_code, const MemoryProbe& memory) {
  if (loaded_modules.load() >= kMaxLoadedModules) {
    return {kErrorModuleTooLarge, 0, kCauseHandOffChainFull};
  }
  // The code is held twice while loading, once in the memory file and
  // once mapped with its data.
  const std::uint64_t code_and_data = std::uint64_t{own_code.size} + own_code.image_size;
  if (const auto available = memory.AvailableBytes(); available && code_and_data > *available) {
    return {kErrorModuleTooLarge};
  }
  if (const int code = CheckTextRoom(h); code != 0) return {code};
  return {};
}

// The texts section as the module keeps it, with the offset of each text's
// length byte, so that TextAt finds a text without walking the section.
StepFailure CopyTexts(const ModuleTexts& texts, std::vector<char>& bytes, std::vector<std::uint32_t>& offsets) {
  try {
    const auto section = texts.Bytes();
    bytes.assign(section.begin(), section.end());
    offsets.reserve(texts.Count());
    std::uint32_t at = 0;
    texts.ForEach([&](TextView text) {
      offsets.push_back(at);
      at += 1 + static_cast<std::uint32_t>(text.size());
    });
  } catch (const std::bad_alloc&) {
    return {kErrorOutOfMemory, ENOMEM};
  }
  return {};
}

}  // namespace

int CodeOfFileError(int error_number) {
  for (const FileErrorRow& row : kFileErrors) {
    if (row.error_number == error_number) return row.code;
  }
  return kErrorOtherRefusal;
}

std::string ModuleFileName(TextView name) {
  std::string path(name.substr(0, kTextMax));
  bool keep = false;
  const std::size_t look = std::min<std::size_t>(4, path.size());
  for (std::size_t i = 1; i <= look; ++i) {
    const char c = path[path.size() - i];
    if (c == '.') {
      keep = true;
      break;
    }
    if (c == '\\' || c == '/') break;
  }
  if (!keep) path += ".SMD";
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::optional<std::uint64_t> ProcessMemory::AvailableBytes() const {
  std::optional<std::uint64_t> least;
  const auto consider = [&least](std::uint64_t limit, std::uint64_t used) {
    const std::uint64_t room = limit > used ? limit - used : 0;
    if (!least || room < *least) least = room;
  };

  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  unsigned long long size_pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data_pages = 0;
  bool statm_read = false;
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    statm_read =
        std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size_pages, &resident, &shared, &text, &lib, &data_pages) == 6;
    std::fclose(f);
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    consider(limit.rlim_cur, statm_read ? size_pages * page : 0);
  }
  if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    consider(limit.rlim_cur, statm_read ? data_pages * page : 0);
  }
  if (const auto available = ReadMemAvailableBytes()) consider(*available, 0);
  return least;
}

LoadedModule::LoadedModule(void* handle, Entry entry, const ModuleHeader& header, std::vector<char> text_bytes,
                           std::vector<std::uint32_t> text_offsets)
    : handle_(handle),
      entry_(entry),
      header_(header),
      text_bytes_(std::move(text_bytes)),
      text_offsets_(std::move(text_offsets)) {
  ++loaded_modules;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
  --loaded_modules;
}

void LoadedModule::Start(const mkd_console_api* console) const { entry_(console); }

LoadedModule::CodeSpan LoadedModule::Span() const { return CodeImageSpan(handle_); }

std::optional<TextView> LoadedModule::TextAt(std::size_t index) const {
  if (index >= text_offsets_.size()) return std::nullopt;
  const std::uint32_t at = text_offsets_[index];
  const auto length = static_cast<unsigned char>(text_bytes_[at]);
  return TextView(text_bytes_.data() + at + 1, length);
}

ModuleLoader::ModuleLoader() : ModuleLoader(Probes{}) {}

ModuleLoader::ModuleLoader(Probes probes)
    : processor_(probes.processor != nullptr ? *probes.processor : host_processor_),
      memory_(probes.memory != nullptr ? *probes.memory : process_memory_) {}

ModuleLoader::Result ModuleLoader::Prepare(TextView name, const std::function<void()>& release_variables) {
  Result result;
  result.path = ModuleFileName(name);  // steps 1 and 2: the name and its default extension
  result.failure = Load(result, release_variables);
  return result;
}

StepFailure ModuleLoader::Load(Result& result, const std::function<void()>& release_variables) {
  // Steps 3 and 4: the open, a plain file. From here every return closes the
  // file first (UniqueFd).
  UniqueFd file;
  std::uint64_t file_size = 0;
  if (const StepFailure failed = OpenModuleFile(result.path, file, file_size, result.kind); failed.code != 0) {
    return failed;
  }

  // Step 5: the checks, in order. The header is read whole, whichever
  // version it is: kModuleHeaderMaxSize bytes, or the file when it is
  // shorter (then it is no module of any version).
  std::array<std::uint8_t, kModuleHeaderMaxSize> head_bytes{};
  const ReadResult got = ReadUpTo(file.Get(), head_bytes.data(), head_bytes.size());
  if (got.error_number != 0) return {CodeOfFileError(got.error_number), got.error_number};
  const std::span<const std::uint8_t> head(head_bytes.data(), got.bytes);
  const HeaderCheck header = ReadModuleHeader(head);
  if (header.code != 0) return {header.code};
  // Known before anything is read or allocated for it.
  if (file_size != header.header.file_size) return {kErrorNotASessionModule};
  const ModuleExpectations expect{kConsoleServicesVersion, kConsoleApiMark, &processor_};
  // A file that carries no code of this build's form is no module to it.
  const CodeSection* own_code = header.header.CodeFor(expect.code_form);
  if (own_code == nullptr) return {kErrorNotASessionModule};

  // Texts that could never find room make the file unusable whatever its
  // sections hold, and the header says so: such a file is not read (a
  // sparse file of 4 GB would take seconds and gigabytes). The checks the
  // header alone answers still come first, then the release, as for any
  // other file.
  if (CheckTextRoom(header.header) != 0) {
    if (const int code = CheckExpectations(header.header, expect); code != 0) return {code};
    if (release_variables) release_variables();
    return MemoryRefusal(header.header, *own_code, memory_);
  }

  std::vector<std::uint8_t> bytes;
  if (const StepFailure failed = ReadWholeFile(file.Get(), head, header.header.file_size, bytes); failed.code != 0) {
    return failed;
  }
  const ModuleCheck check = CheckModule(bytes, expect);
  if (check.code != 0) return {check.code};
  const ModuleLayout& layout = check.layout;

  // Step 6.
  if (release_variables) release_variables();

  // Step 7.
  if (const StepFailure refused = MemoryRefusal(layout.header, layout.code_section, memory_); refused.code != 0) {
    return refused;
  }
  std::vector<char> text_bytes;
  std::vector<std::uint32_t> text_offsets;
  if (const StepFailure failed = CopyTexts(layout.texts, text_bytes, text_offsets); failed.code != 0) {
    return failed;
  }

  // Step 8.
  StepFailure failed;
  CodeHandle handle(OpenCodeImage(
      layout.code, MemoryFileLabel(result.path), [&file] { file.Close(); }, failed));
  if (!handle) return failed;
  auto entry = reinterpret_cast<LoadedModule::Entry>(::dlsym(handle.Get(), MKD_SESSION_ENTRY_SYMBOL));
  const auto* mark = static_cast<const std::uint64_t*>(::dlsym(handle.Get(), MKD_SESSION_MARK_SYMBOL));
  // The mark the code was built with must be the one its header declares.
  if (entry == nullptr || mark == nullptr || *mark != layout.header.mark) return {kErrorNotASessionModule};
  result.module.reset(
      new LoadedModule(handle.Release(), entry, layout.header, std::move(text_bytes), std::move(text_offsets)));
  return {};
}

}  // namespace mkd
