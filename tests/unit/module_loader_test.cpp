// The hand-off's loader against real files in a scratch directory: the name
// rules, the codes of the file errors, the order of the checks and of the
// release of the program's variables, the descriptors closed on every
// failure, and a real module loaded from memory and run against a fake
// console table.
#include "modules/module_loader.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "feature_set.h"
#include "module_files.h"
#include "modules/module_api.h"
#include "scratch_dir.h"
#include "working_directory.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;

// Built by tests/modules: the packed test module and its shared object.
#if defined(MKD_TEST_MODULE_SMD) && defined(MKD_TEST_MODULE_CODE)
constexpr const char* kTestModule = MKD_TEST_MODULE_SMD;
constexpr const char* kTestModuleCode = MKD_TEST_MODULE_CODE;
#else
constexpr const char* kTestModule = nullptr;
constexpr const char* kTestModuleCode = nullptr;
#endif
#define REQUIRE_TEST_MODULE()                                      \
  if (kTestModule == nullptr)                                      \
  GTEST_SKIP() << "the test modules are not built: tests/modules " \
                  "is not added to the build"

// ---- names and errno codes ----

TEST(ModuleFileName, DefaultExtensionLooksAtTheLastFourCharacters) {
  struct Case {
    std::string name, opened;
  };
  const std::string a300(300, 'A');
  const Case cases[] = {
      {"MKD3.SMD", "MKD3.SMD"},
      {"MKD3", "MKD3.SMD"},
      {"", ".SMD"},
      {"A.B", "A.B"},                     // extension of at most three characters
      {"A.", "A."},                       // "." at the very end
      {"ABC.DEFG", "ABC.DEFG.SMD"},       // "." five characters from the end
      {"DIR.X\\NAME", "DIR.X/NAME.SMD"},  // the only "." is in a directory
      {"D\\A.B", "D/A.B"},
      {"X.\\AB", "X./AB.SMD"},                                        // "\" comes before the "."
      {"X./AB", "X./AB.SMD"},                                         // "/" counts as "\"
      {a300, std::string(255, 'A') + ".SMD"},                         // cut to 255 first
      {std::string(254, 'A') + ".TXT", std::string(254, 'A') + "."},  // the cut leaves a final "."
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleFileName(c.name), c.opened) << c.name;
}

TEST(ModuleLoaderCodes, EachSystemErrorHasItsReportCode) {
  struct Case {
    int error_number, code;
  };
  // clang-format off
  const Case cases[] = {
      {ENOENT, 53}, {ENAMETOOLONG, 53}, {ELOOP, 53},     {ENOTDIR, 76},     {EMFILE, 67},    {ENFILE, 67},
      {EACCES, 75}, {EPERM, 75},        {EISDIR, 75},    {ENOMEM, 7},       {ENOMEDIUM, 71}, {EBUSY, 71},
      {EAGAIN, 71}, {EIO, 72},          {EROFS, 70},     {EMEDIUMTYPE, 72}, {ENXIO, 57},     {ENODEV, 57},
      {ESTALE, 57}, {EINVAL, 51},       {EOVERFLOW, 51}, {0, 51},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(CodeOfFileError(c.error_number), c.code) << std::strerror(c.error_number);
}

// ---- probes ----

// A fixed answer, noting whether the variables had been released when asked.
class FixedMemory final : public MemoryProbe {
 public:
  FixedMemory(std::optional<std::uint64_t> bytes, const int& released) : bytes_(bytes), released_(released) {}
  std::optional<std::uint64_t> AvailableBytes() const override {
    ++asked;
    released_when_asked = released_;
    return bytes_;
  }
  mutable int asked = 0;
  mutable int released_when_asked = -1;

 private:
  std::optional<std::uint64_t> bytes_;
  const int& released_;
};

TEST(HostProcessor, AgreesWithTheCompilersOwnCheck) {
  const HostProcessor cpu;
  EXPECT_TRUE(cpu.Supports("x87"));
  EXPECT_TRUE(cpu.Supports("x86-64"));
  EXPECT_FALSE(cpu.Supports("no-such-feature"));
  EXPECT_FALSE(cpu.Supports(""));
  // __builtin_cpu_supports reads cpuid and XCR0 itself: an oracle of its own.
  EXPECT_EQ(cpu.Supports("sse4.2"), __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(cpu.Supports("popcnt"), __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ(cpu.Supports("avx"), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(cpu.Supports("avx2"), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu.Supports("fma"), __builtin_cpu_supports("fma") != 0);
  EXPECT_EQ(cpu.Supports("bmi2"), __builtin_cpu_supports("bmi2") != 0);
  EXPECT_EQ(cpu.Supports("avx512f"), __builtin_cpu_supports("avx512f") != 0);
  // A level holds the ones below it.
  if (cpu.Supports("x86-64-v3")) {
    EXPECT_TRUE(cpu.Supports("x86-64-v2"));
    EXPECT_TRUE(cpu.Supports("avx2") && cpu.Supports("fma") && cpu.Supports("movbe"));
  }
  for (const std::string_view name : KnownProcessorFeatures()) EXPECT_TRUE(IsWellFormedFeatureName(name)) << name;
}

// ---- helpers ----

// Runs `body` in a forked child (for limits and identities that must not
// touch the test process) and gives its exit status.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 100;
    try {
      status = body();
    } catch (...) {
      status = 101;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

// Each test runs in a directory of its own, the current directory while it
// runs, since the loader opens names relative to it.
class ModuleLoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  ModuleLoader::Result Prepare(const std::string& name, const ProcessorProbe* cpu = nullptr,
                               std::optional<std::uint64_t> memory = std::nullopt) {
    FixedMemory probe(memory, released_);
    ModuleLoader loader(ModuleLoader::Probes{cpu, &probe});
    ModuleLoader::Result result = loader.Prepare(name, [this] { ++released_; });
    memory_asked_ = probe.asked;
    released_when_memory_asked_ = probe.released_when_asked;
    return result;
  }

  ScratchDir dir_{"mkd-loader"};
  WorkingDirectory in_dir_{dir_.Path()};
  int released_ = 0;
  int memory_asked_ = 0;
  int released_when_memory_asked_ = -1;
};

TEST_F(ModuleLoaderTest, FileErrorsGiveTheirCodes) {
  fs::create_directory("SUB.SMD");
  fs::create_directory("EMPTYDIR");
  WriteFile("PLAIN", "");
  ASSERT_EQ(::mkfifo("PIPE.SMD", 0644), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "SOCK.SMD");
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"MKD3.SMD", 53},            // no such file
      {"EMPTYDIR/MKD3.SMD", 53},   // the directory is there, the file is not
      {"NODIR/MKD3.SMD", 76},      // a directory in the path is missing
      {"NODIR\\MKD3", 76},         // ... named with "\"
      {"PLAIN.SMD/MKD3.SMD", 76},  // a part of the path is a file
      {"SUB", 75},                 // a directory (opens on this system, refused all the same)
      {"PIPE", 75},                // a FIFO: refused, and the open does not wait for a writer
      {"SOCK", 75},                // a socket (its open fails as a missing device's would)
  };
  for (const Case& c : cases) {
    const int before = OpenDescriptors();
    EXPECT_EQ(Prepare(c.name).failure.code, c.code) << c.name;
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
  EXPECT_EQ(Prepare(std::string("A\0B.SMD", 7)).failure.code, 53) << "a name no file can have";
  EXPECT_EQ(Prepare(std::string(300, 'N')).failure.code, 53) << "a name longer than a file name can be";
  EXPECT_EQ(released_, 0);
  ::close(listening);
}

TEST_F(ModuleLoaderTest, AnUnreadableFileIsAccessDenied) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD5.SMD", ReadAll(kTestModule));
  ASSERT_EQ(::chmod("MKD5.SMD", 0), 0);
  // Root reads every file whatever its mode; the child gives up root first.
  constexpr int kCannotDropRoot = 90;
  const int status = InChild([] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return kCannotDropRoot;
    ModuleLoader loader;
    return loader.Prepare("MKD5.SMD", {}).failure.code;
  });
  if (status == kCannotDropRoot) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(status, 75);
}

TEST_F(ModuleLoaderTest, TooManyOpenFilesIs67) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD1.SMD", ReadAll(kTestModule));
  const int status = InChild([] {
    // UBSan's first look at a polymorphic type probes memory through a pipe
    // and, with no descriptor free for it, reports a valid object as invalid.
    // So the loader is made, and goes, while descriptors are free.
    ModuleLoader loader;
    rlimit before{};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return 91;
    // Every descriptor below the limit taken, so the module file gets none.
    const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed < 0) return 90;
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 91;
    std::vector<int> taken;
    taken.reserve(static_cast<std::size_t>(highest) + 1);
    for (int fd; (fd = ::dup(seed)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE) return 92;
    const int code = loader.Prepare("MKD1", {}).failure.code;
    for (const int fd : taken) ::close(fd);
    ::close(seed);
    if (::setrlimit(RLIMIT_NOFILE, &before) != 0) return 93;
    return code;
  });
  EXPECT_EQ(status, 67);
}

// ---- checks, release and memory ----

struct Modules {
  Bytes smd = ReadAll(kTestModule);
  Bytes code = ReadAll(kTestModuleCode);
  ModuleContents Contents() const {
    ModuleContents c;
    c.console_version = kConsoleServicesVersion;
    c.mark = kConsoleApiMark;
    c.code = {ModuleCode{CodeForm::ElfSharedObject, 64 * 1024, code}};
    c.texts = {"first"};
    return c;
  }
};

TEST_F(ModuleLoaderTest, ChecksFailInOrderBeforeTheVariablesAreReleased) {
  REQUIRE_TEST_MODULE();
  const Modules m;
  ASSERT_FALSE(m.smd.empty()) << kTestModule;
  ModuleContents other_version = m.Contents();
  other_version.console_version = kConsoleServicesVersion + 1;
  ModuleContents other_mark = m.Contents();
  other_mark.mark = kConsoleApiMark ^ 1;
  Bytes truncated = m.smd;
  truncated.resize(truncated.size() - 1);
  WriteFile("TEXT.SMD", "This is not a session module.\r\n");
  WriteFile("EMPTY.SMD", Bytes{});
  WriteFile("SHORT.SMD", truncated);
  WriteFile("V2.SMD", EncodeModule(other_version));
  WriteFile("MARK.SMD", EncodeModule(other_mark));
  WriteFile("GOOD.SMD", m.smd);
  const FeatureSet no_x87({});
  struct Case {
    const char* name;
    const ProcessorProbe* cpu;
    int code;
  };
  const Case cases[] = {
      {"TEXT", nullptr, 206}, {"EMPTY", nullptr, 206}, {"SHORT", nullptr, 206},
      {"V2", nullptr, 205},   {"GOOD", &no_x87, 204},  {"MARK", nullptr, 203},
  };
  for (const Case& c : cases) {
    const int before = OpenDescriptors();
    EXPECT_EQ(Prepare(c.name, c.cpu).failure.code, c.code) << c.name;
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
  EXPECT_EQ(released_, 0);
  EXPECT_EQ(memory_asked_, 0);
}

TEST_F(ModuleLoaderTest, MemoryIsCheckedAfterTheReleaseAndFailsWith258Or7) {
  REQUIRE_TEST_MODULE();
  const Modules m;
  WriteFile("GOOD.SMD", m.smd);
  ModuleContents many_texts = m.Contents();
  many_texts.texts.assign(300, std::string(255, 't'));  // 76,800 bytes of texts
  WriteFile("TEXTS.SMD", EncodeModule(many_texts));
  ModuleContents at_ceiling = m.Contents();
  // Exactly the room: 256 texts of 251 bytes take 256 * (1 + 251) + 256 * 4.
  at_ceiling.texts.assign(256, std::string(251, 't'));
  WriteFile("CEILING.SMD", EncodeModule(at_ceiling));
  const HeaderCheck head = ReadModuleHeader(m.smd);
  const CodeSection& code = head.header.CodeSections()[0];
  const std::uint64_t needed = std::uint64_t{code.size} + code.image_size;

  int before = OpenDescriptors();
  EXPECT_EQ(Prepare("GOOD", nullptr, needed - 1).failure.code, 258);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(released_when_memory_asked_, 1) << "the variables go before memory is looked at";

  EXPECT_EQ(Prepare("GOOD", nullptr, needed).failure.code, 0) << "exactly enough";
  before = OpenDescriptors();
  EXPECT_EQ(Prepare("TEXTS").failure.code, 7);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Prepare("CEILING").failure.code, 0);
}

// A file with both forms: the native loader takes the shared object, in
// either order, and measures the memory by it alone; a file with only the
// side module is no module to it, refused from the header before anything
// is released or measured.
TEST_F(ModuleLoaderTest, TakesTheSharedObjectFromAFileWithBothForms) {
  REQUIRE_TEST_MODULE();
  const Modules m;
  const Bytes wasm = FakeWasmSideModule();
  // A side module that would never fit: only the form loaded is counted.
  const ModuleCode side{CodeForm::WasmSideModule, 0xFFFFFFF0u, wasm};
  for (const bool wasm_first : {false, true}) {
    ModuleContents both = m.Contents();
    both.code.insert(wasm_first ? both.code.begin() : both.code.end(), side);
    WriteFile("BOTH.SMD", EncodeModule(both));
    const int before = OpenDescriptors();
    const std::uint64_t needed = m.code.size() + std::uint64_t{64} * 1024;
    EXPECT_EQ(Prepare("BOTH", nullptr, needed - 1).failure.code, 258) << wasm_first;
    ModuleLoader::Result r = Prepare("BOTH", nullptr, needed);
    ASSERT_EQ(r.failure.code, 0) << wasm_first;
    ASSERT_NE(r.module, nullptr);
    EXPECT_EQ(r.module->TextAt(0), TextView("first"));
    EXPECT_EQ(r.module->Header().CodeFor(CodeForm::ElfSharedObject)->size, m.code.size());
    r.module.reset();
    EXPECT_EQ(OpenDescriptors(), before) << wasm_first;
  }
  ModuleContents side_only = m.Contents();
  side_only.code = {side};
  side_only.format_version = kModuleFormatCodeTable;
  WriteFile("SIDE.SMD", EncodeModule(side_only));
  const int released_before = released_;
  EXPECT_EQ(Prepare("SIDE").failure.code, 206);
  EXPECT_EQ(released_, released_before);
  EXPECT_EQ(memory_asked_, 0);
}

TEST_F(ModuleLoaderTest, CodeTheDynamicLoaderRefusesIsNotAModule) {
  REQUIRE_TEST_MODULE();
  const Modules m;
  ModuleContents garbage = m.Contents();
  Bytes elf_header_only(m.code.begin(), m.code.begin() + 64);
  elf_header_only.resize(4096, 0xCC);
  garbage.code[0].bytes = elf_header_only;
  WriteFile("BAD.SMD", EncodeModule(garbage));
  const int before = OpenDescriptors();
  EXPECT_EQ(Prepare("BAD").failure.code, 206);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ModuleLoaderTest, ProcessMemoryCountsTheLimitLessWhatIsInUse) {
  constexpr std::uint64_t kRoom = 64ull << 20;
  const int status = InChild([] {
    unsigned long long pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%llu", &pages) != 1) return 91;
    std::fclose(f);
    const auto in_use = static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
    const rlimit limit{in_use + kRoom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 92;
    const auto available = ProcessMemory().AvailableBytes();
    return available && *available <= kRoom && *available > kRoom / 2 ? 0 : 93;
  });
  EXPECT_EQ(status, 0);
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t BytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A header that declares more texts than their 64 KiB room, for a sparse
// file of that size: a whole, well-formed header, with nothing behind it.
Bytes HeaderDeclaringTexts(std::uint32_t texts_size) {
  const Modules m;
  ModuleContents c = m.Contents();
  Bytes file = EncodeModule(c);
  file.resize(kModuleHeaderSize);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint32_t texts_at = kModuleHeaderSize + static_cast<std::uint32_t>(m.code.size());
  put32(module_field::kTextsSize, texts_size);
  put32(module_field::kTextsCount, 1);
  put32(module_field::kFileSize, texts_at + texts_size);
  return file;
}

// The 64 KiB room of the texts is judged from the header: a file declaring
// more is not read, however large it is (here 8 MB and just under 4 GB,
// both sparse), and gets 7 after the release, as a file whose texts were
// read would.
TEST_F(ModuleLoaderTest, TextsBeyondTheirRoomAreRefusedFromTheHeaderAlone) {
  REQUIRE_TEST_MODULE();
  const Modules m;
  for (const std::uint32_t texts :
       {std::uint32_t{8} << 20, 0xFFFFFFFFu - 80 - static_cast<std::uint32_t>(m.code.size())}) {
    const Bytes head = HeaderDeclaringTexts(texts);
    ASSERT_EQ(ReadModuleHeader(head).code, 0);
    WriteFile("HUGE.SMD", head);
    ASSERT_EQ(::truncate("HUGE.SMD", static_cast<off_t>(ReadModuleHeader(head).header.file_size)), 0);
    const int released_before = released_;
    const std::uint64_t read_before = BytesRead();
    EXPECT_EQ(Prepare("HUGE").failure.code, 7) << texts;
    EXPECT_LT(BytesRead() - read_before, 64u * 1024) << "the file was read for " << texts << " bytes of texts";
    EXPECT_EQ(released_, released_before + 1);
  }
  // The checks the header answers come first.
  Bytes other_version = HeaderDeclaringTexts(std::uint32_t{8} << 20);
  other_version[module_field::kConsoleVersion] ^= 1;
  WriteFile("V2.SMD", other_version);
  ASSERT_EQ(::truncate("V2.SMD", static_cast<off_t>(ReadModuleHeader(other_version).header.file_size)), 0);
  EXPECT_EQ(Prepare("V2").failure.code, 205);
}

// A file-size limit below the code's size: writing it into the memory file
// fails with EFBIG instead of ending the process with SIGXFSZ, and the
// signal's disposition is as it was before the hand-off, for the module.
TEST_F(ModuleLoaderTest, AFileSizeLimitIsAModuleThatDoesNotFit) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD3.SMD", ReadAll(kTestModule));
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    const int status = InChild([disposition] {
      ModuleLoader loader;
      ::signal(SIGXFSZ, disposition);
      const rlimit small{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 91;
      const ModuleLoader::Result r = loader.Prepare("MKD3", {});
      struct sigaction now {};
      ::sigaction(SIGXFSZ, nullptr, &now);
      if (now.sa_handler != disposition) return 92;
      return r.failure.code == 258 && r.failure.error_number == EFBIG ? 0 : 93;
    });
    EXPECT_EQ(status, 0) << (disposition == SIG_DFL ? "default" : "ignored") << " SIGXFSZ";
  }
}

// With no /proc (a mount namespace where it is unmounted) the memory file
// has no name the dynamic loader can open: a system failure (51), never
// "not a session module".
TEST_F(ModuleLoaderTest, NoProcIsASystemFailureNotABadFile) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD3.SMD", ReadAll(kTestModule));
  constexpr int kNoNamespace = 90;
  const int status = InChild([] {
    ModuleLoader loader;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      return kNoNamespace;
    }
    const ModuleLoader::Result r = loader.Prepare("MKD3", {});
    return r.failure.code == 51 && r.failure.cause != nullptr ? 0 : r.failure.code;
  });
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace with /proc unmounted can be made here";
  EXPECT_EQ(status, 0);
}

// Modules that hand off to one another stay loaded: 32 at once, and the
// 33rd is refused as a module that does not fit, not as a bad file.
TEST_F(ModuleLoaderTest, AtMost32ModulesAreLoadedAtOnce) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD7.SMD", ReadAll(kTestModule));
  std::vector<std::unique_ptr<LoadedModule>> chain;
  for (int i = 0; i < kMaxLoadedModules; ++i) {
    ModuleLoader::Result r = Prepare("MKD7");
    ASSERT_EQ(r.failure.code, 0) << "module " << i + 1;
    chain.push_back(std::move(r.module));
  }
  const ModuleLoader::Result refused = Prepare("MKD7");
  EXPECT_EQ(refused.failure.code, 258);
  EXPECT_NE(refused.failure.cause, nullptr);
  chain.pop_back();
  EXPECT_EQ(Prepare("MKD7").failure.code, 0) << "room again once one is gone";
}

// ---- a real module ----

// A console table that records what the module calls.
struct FakeConsole {
  std::vector<std::string> calls;
  const LoadedModule* module = nullptr;
  std::string field = "first";

  static FakeConsole& Of(void* ctx) { return *static_cast<FakeConsole*>(ctx); }
  static void Log(void* ctx, std::string call) { Of(ctx).calls.push_back(std::move(call)); }

  mkd_console_api Table() {
    mkd_console_api t{};
    t.struct_size = sizeof t;
    t.version = MKD_CONSOLE_API_VERSION;
    t.mark = kConsoleApiMark;
    t.ctx = this;
    t.SetColour = [](void* c, std::int16_t f) { Log(c, "SetColour " + std::to_string(f)); };
    t.SetColourAndBackground = [](void* c, std::int16_t f, std::int16_t b) {
      Log(c, "SetColour " + std::to_string(f) + " " + std::to_string(b));
    };
    t.ClearScreen = [](void* c) { Log(c, "ClearScreen"); };
    t.MoveCursor = [](void* c, std::int16_t r, std::int16_t col) {
      Log(c, "MoveCursor " + std::to_string(r) + " " + std::to_string(col));
    };
    t.WriteText = [](void* c, const char* s, std::size_t n) { Log(c, "WriteText " + std::string(s, n)); };
    t.PutText = [](void* c, const char* s, std::size_t n) { Log(c, "PutText " + std::string(s, n)); };
    t.NewLine = [](void* c) { Log(c, "NewLine"); };
    t.Beep = [](void* c) { Log(c, "Beep"); };
    t.AssignSoftKey = [](void* c, std::int16_t k, const char* s, std::size_t n) {
      Log(c, "AssignSoftKey " + std::to_string(k) + " " + std::string(s, n));
    };
    t.ShowSoftKeys = [](void* c) { Log(c, "ShowSoftKeys"); };
    t.ClearBottomRow = [](void* c) { Log(c, "ClearBottomRow"); };
    t.WaitForTones = [](void* c) { Log(c, "WaitForTones"); };
    t.ReadEntryLine = [](void* c, const char* s, std::size_t n, int mark, int end) {
      Log(c, "ReadEntryLine " + std::string(s, n) + " " + std::to_string(mark) + " " + std::to_string(end));
    };
    t.NextField = [](void* c, char* buffer, std::size_t capacity) {
      const std::string& f = Of(c).field;
      // A field is counted, not terminated: the size returned says how long.
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
      std::memcpy(buffer, f.data(), std::min(capacity, f.size()));
      return f.size();
    };
    t.TextEquals = [](void* c, const char* a, std::size_t an, const char* b, std::size_t bn) {
      Log(c, "TextEquals " + std::string(a, an) + " " + std::string(b, bn));
      return std::string_view(a, an) == std::string_view(b, bn) ? 1 : 0;
    };
    t.ArmKeyTrap = [](void* c, std::int16_t k, mkd_trap_handler, void*) { Log(c, "ArmKeyTrap " + std::to_string(k)); };
    t.EnableKeyTrap = [](void* c, std::int16_t k) { Log(c, "EnableKeyTrap " + std::to_string(k)); };
    t.CheckTraps = [](void* c) { Log(c, "CheckTraps"); };
    t.HandOffToModule = [](void* c, const char* s, std::size_t n) { Log(c, "HandOffToModule " + std::string(s, n)); };
    t.EndProgram = [](void* c) { Log(c, "EndProgram"); };
    t.TextCount = [](void* c) { return Of(c).module->TextCount(); };
    t.TextAt = [](void* c, std::size_t i, std::size_t* n) -> const char* {
      const auto text = Of(c).module->TextAt(i);
      *n = text ? text->size() : 0;
      return text ? text->data() : nullptr;
    };
    return t;
  }
};

TEST_F(ModuleLoaderTest, ARealModuleRunsFromMemoryAgainstTheTable) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD4.SMD", ReadAll(kTestModule));
  const int before = OpenDescriptors();
  ModuleLoader::Result r = Prepare("MKD4");  // needs x87: the real processor is asked
  ASSERT_EQ(r.failure.code, 0);
  ASSERT_NE(r.module, nullptr);
  EXPECT_EQ(OpenDescriptors(), before) << "the module file and the memory file are closed";
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(r.module->Header().Feature(), "x87");

  ASSERT_EQ(r.module->TextCount(), 3u);
  EXPECT_EQ(r.module->TextAt(0), TextView("first"));
  EXPECT_EQ(r.module->TextAt(1), TextView(""));
  EXPECT_EQ(r.module->TextAt(2), TextView("third \x82")) << "the CR before the line end is dropped";
  EXPECT_EQ(r.module->TextAt(3), std::nullopt);

  FakeConsole fake;
  fake.module = r.module.get();
  const mkd_console_api table = fake.Table();
  r.module->Start(&table);
  EXPECT_THAT(fake.calls,
              ElementsAre("SetColour 15 1", "MoveCursor 3 4", "WriteText start 1", "PutText first", "PutText ",
                          "PutText third \x82", "ReadEntryLine Name 0 0", "TextEquals first first", "PutText same"));
}

// Two loads of one file are two modules with their own data, even though the
// second memory file gets the descriptor number the first was loaded under.
TEST_F(ModuleLoaderTest, EachLoadIsAModuleOfItsOwn) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD2.SMD", ReadAll(kTestModule));
  ModuleLoader::Result first = Prepare("MKD2");
  ModuleLoader::Result second = Prepare("MKD2");
  ASSERT_EQ(first.failure.code, 0);
  ASSERT_EQ(second.failure.code, 0);
  FakeConsole fake;
  fake.module = first.module.get();
  const mkd_console_api table = fake.Table();
  first.module->Start(&table);
  second.module->Start(&table);
  first.module->Start(&table);
  std::vector<std::string> starts;
  for (const std::string& call : fake.calls) {
    if (call.rfind("WriteText start", 0) == 0) starts.push_back(call);
  }
  EXPECT_THAT(starts, ElementsAre("WriteText start 1", "WriteText start 1", "WriteText start 2"));
}

TEST_F(ModuleLoaderTest, AModuleOfAnotherLayoutNeverRunsAgainstThisTable) {
  REQUIRE_TEST_MODULE();
  WriteFile("MKD6.SMD", ReadAll(kTestModule));
  ModuleLoader::Result r = Prepare("MKD6");
  ASSERT_EQ(r.failure.code, 0);
  FakeConsole fake;
  fake.module = r.module.get();
  mkd_console_api table = fake.Table();
  table.mark ^= 1;  // a host of another layout
  r.module->Start(&table);
  EXPECT_THAT(fake.calls, testing::IsEmpty());
}

}  // namespace
}  // namespace mkd
