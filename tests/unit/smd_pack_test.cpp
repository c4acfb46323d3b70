// smd-pack, the built program: what it refuses to read or to replace, that
// it never writes through a name someone else planted, and that it refuses
// what the menu would refuse.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/module_format.h"
#include "scratch_dir.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;

const char* const kSmdPack = MKD_SMD_PACK;
const char* const kPagerSharedObject = MKD_PAGER_SO;  // the pager smd-pack carries, as built

struct Outcome {
  int status = -1;     // the exit code, or 128 + the signal
  std::string output;  // stdout and stderr together
};

// Runs smd-pack in `dir` with `args`, umask 022. A run that takes more than
// ten seconds (a read that never ends) is ended by SIGALRM.
Outcome Pack(const fs::path& dir, std::vector<std::string> args) {
  const fs::path out = dir / ".output";
  args.insert(args.begin(), kSmdPack);
  const ExecStrings argv(std::move(args));
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::umask(022);
    ::alarm(10);
    ::execv(kSmdPack, argv.Get());
    ::_exit(121);
  }
  Outcome outcome;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(out, std::ios::binary);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(out);
  return outcome;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in `dir` (the run's own output file aside).
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SmdPackTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "texts.txt") << "one\ntwo\n"; }

  const ScratchDir scratch_{"mkd-pack"};
  const fs::path dir_ = scratch_.Path();
};

TEST_F(SmdPackTest, PacksAModuleTheConsoleAcceptsAndLeavesNothingElse) {
  const Outcome packed = Pack(dir_, {"--texts", "texts.txt", "--output", "MKD1.SMD"});
  ASSERT_EQ(packed.status, 0) << packed.output;
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"MKD1.SMD", "texts.txt"})) << "no temporary is left";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "MKD1.SMD").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode of a new file under umask 022";
  const Outcome shown = Pack(dir_, {"--show", "MKD1.SMD"});
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("check           ok: this console can start it"), std::string::npos) << shown.output;
  // Packed again over the first: replaced whole.
  std::ofstream(dir_ / "texts.txt") << "three\n";
  ASSERT_EQ(Pack(dir_, {"--texts", "texts.txt", "--output", "MKD1.SMD"}).status, 0);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"MKD1.SMD", "texts.txt"}));
}

// Every refusal: status 1, one line naming the file and why, and nothing
// written or removed. `prepare` sets the scene in the directory; `kept`
// checks afterwards that what stood there stands unchanged.
TEST_F(SmdPackTest, RefusesWhatItMustNotReadOrReplace) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string says;  // in the message
    std::function<bool()> kept;
  };
  const auto is_fifo = [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); };
  const Case cases[] = {
      {"a FIFO as output",
       [&] { ASSERT_EQ(::mkfifo((dir_ / "out").c_str(), 0600), 0); },
       {"--texts", "texts.txt", "--output", "out"},
       "out: exists and is not a regular file; not replaced",
       [&] { return is_fifo(dir_ / "out"); }},
      {"a device as output",
       [&] {
         if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
           ASSERT_EQ(::mkfifo((dir_ / "null").c_str(), 0600), 0);  // no right to make a device: a FIFO stands in
         }
       },
       {"--texts", "texts.txt", "--output", "null"},
       "null: exists and is not a regular file; not replaced",
       [&] { return !fs::is_regular_file(fs::symlink_status(dir_ / "null")); }},
      {"a directory as output",
       [&] { fs::create_directory(dir_ / "out"); },
       {"--texts", "texts.txt", "--output", "out"},
       "out: exists and is not a regular file; not replaced",
       [&] { return fs::is_directory(dir_ / "out"); }},
      {"a device as texts",
       [] {},
       {"--texts", "/dev/zero", "--output", "MKD1.SMD"},
       "/dev/zero: not a regular file",
       [&] { return !fs::exists(dir_ / "MKD1.SMD"); }},
      {"a FIFO as texts",
       [&] { ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0); },
       {"--texts", "fifo", "--output", "MKD1.SMD"},
       "fifo: not a regular file",
       [&] { return !fs::exists(dir_ / "MKD1.SMD"); }},
      // 300 lines of 240 bytes: 72,300 bytes of texts and 1,200 of index.
      {"texts over their room",
       [&] {
         std::ofstream big(dir_ / "big.txt");
         for (int i = 0; i < 300; ++i) big << std::string(240, 'x') << '\n';
       },
       {"--texts", "big.txt", "--output", "MKD1.SMD"},
       "big.txt: the texts and their index need more than 65536 bytes; a module has room for 65536 (the menu "
       "would refuse it with error 7)",
       [&] { return !fs::exists(dir_ / "MKD1.SMD"); }},
      // 13,108 empty lines: 13,108 bytes of file, 65,540 of texts and index.
      {"an index over the room",
       [&] { std::ofstream(dir_ / "many.txt") << std::string(13108, '\n'); },
       {"--texts", "many.txt", "--output", "MKD1.SMD"},
       "many.txt: the texts and their index need 65540 bytes; a module has room for 65536",
       [&] { return !fs::exists(dir_ / "MKD1.SMD"); }},
      // A name in the message shows its control bytes escaped.
      {"a name with control bytes",
       [] {},
       {"--texts", "t\x1b]0;owned\a\x1b[2J", "--output", "MKD1.SMD"},
       "smd-pack: t\\e]0;owned\\x07\\e[2J: No such file or directory\n",
       [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Names(dir_)) {
      if (name != "texts.txt") fs::remove_all(dir_ / name);
    }
    c.prepare();
    if (HasFatalFailure()) return;
    const std::vector<std::string> before = Names(dir_);
    const Outcome refused = Pack(dir_, c.args);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.says), std::string::npos) << refused.output;
    EXPECT_TRUE(c.kept());
    EXPECT_EQ(Names(dir_), before) << "nothing left behind, nothing removed";
  }
}

// In a directory others can write to, a name beside the output is theirs to
// plant: the packer's temporary is a new file of its own, so a link planted
// at OUTPUT.part leads nowhere, and a file of that name is left alone.
TEST_F(SmdPackTest, NeverWritesThroughOrRemovesANameBesideTheOutput) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "root only";
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "MKD1.SMD.part").c_str()), 0);
  std::ofstream(dir_ / "MKD2.SMD.part") << "someone's work";

  for (const char* output : {"MKD1.SMD", "MKD2.SMD"}) {
    const Outcome packed = Pack(dir_, {"--texts", "texts.txt", "--output", output});
    EXPECT_EQ(packed.status, 0) << output << ": " << packed.output;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / output))) << output;
  }
  EXPECT_EQ(Contents(victim), "root only");
  EXPECT_TRUE(fs::is_symlink(dir_ / "MKD1.SMD.part"));
  EXPECT_EQ(Contents(dir_ / "MKD2.SMD.part"), "someone's work");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"MKD1.SMD", "MKD1.SMD.part", "MKD2.SMD", "MKD2.SMD.part",
                                                   "texts.txt", "victim"}));
}

// The smallest side module smd-pack takes: its dylink.0 section, the
// exports MKD_SESSION_MODULE makes (the entry point a function, the mark a
// global), and a custom section to pad it past an ELF header's size.
std::string SideModuleExportingTheEntries() {
  std::string wasm("\0asm\x01\0\0\0", 8);
  const auto section = [&](char id, const std::string& body) {
    wasm += id;
    wasm += static_cast<char>(body.size());
    wasm += body;
  };
  const auto name = [](const std::string& n) { return static_cast<char>(n.size()) + n; };
  section('\0', name("dylink.0"));
  section('\x07',
          std::string(1, '\x02') + name("mkd_session_main") + '\0' + '\0' + name("mkd_session_mark") + '\x03' + '\0');
  section('\0', name("padding") + std::string(16, '\0'));
  return wasm;
}

// Both forms in one file, in the order given; one of each at most. The
// native console starts a file with both, and refuses one with the side
// module alone (206), as it always has.
TEST_F(SmdPackTest, PacksBothFormsIntoOneFile) {
  fs::copy_file(kPagerSharedObject, dir_ / "pager.so");
  std::ofstream(dir_ / "side.wasm", std::ios::binary) << SideModuleExportingTheEntries();
  fs::copy_file(dir_ / "side.wasm", dir_ / "other.wasm");
  struct Case {
    std::vector<std::string> codes;
    int status;
    std::string says;                // in the packer's output
    std::vector<std::string> shown;  // the --show lines of the code sections, in order
    std::string check;
  };
  const std::string elf = "code            x86-64 shared object, ";
  const std::string wasm = "code            WebAssembly side module, ";
  const Case cases[] = {
      {{"pager.so", "side.wasm"},
       0,
       "(session 1): x86-64 shared object and WebAssembly side module, 2 texts",
       {elf, wasm},
       "check           ok: this console can start it"},
      {{"side.wasm", "pager.so"},
       0,
       "(session 1): WebAssembly side module and x86-64 shared object, 2 texts",
       {wasm, elf},
       "check           ok: this console can start it"},
      {{"side.wasm"}, 0, "(session 1): WebAssembly side module, 2 texts", {wasm}, "check           refused with 206"},
      {{"pager.so", "pager.so"}, 1, "pager.so: a second x86-64 shared object (after pager.so)", {}, ""},
      {{"side.wasm", "pager.so", "other.wasm"}, 2, "usage: smd-pack", {}, ""},
      {{"other.wasm", "side.wasm"}, 1, "side.wasm: a second WebAssembly side module (after other.wasm)", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--texts", "texts.txt", "--output", "MKD1.SMD"};
    for (const std::string& code : c.codes) args.insert(args.end(), {"--code", code});
    SCOPED_TRACE(testing::PrintToString(c.codes));
    fs::remove(dir_ / "MKD1.SMD");
    const Outcome packed = Pack(dir_, args);
    EXPECT_EQ(packed.status, c.status) << packed.output;
    EXPECT_NE(packed.output.find(c.says), std::string::npos) << packed.output;
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(dir_ / "MKD1.SMD")) << "nothing written";
      continue;
    }
    const Outcome shown = Pack(dir_, {"--show", "MKD1.SMD"});
    std::vector<std::string> sections;
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("code ", 0) == 0) sections.push_back(line.substr(0, line.find(',') + 2));
    }
    EXPECT_EQ(sections, c.shown) << shown.output;
    EXPECT_NE(shown.output.find(c.check), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(c.codes.size() == 2 ? "format version  2" : "format version  1"), std::string::npos);
  }
}

// A module whose texts the menu would refuse with 7: --show says so.
TEST_F(SmdPackTest, ShowRefusesWhatTheMenuRefuses) {
  const Outcome packed = Pack(dir_, {"--texts", "texts.txt", "--output", "GOOD.SMD"});
  ASSERT_EQ(packed.status, 0) << packed.output;
  const std::string good = Contents(dir_ / "GOOD.SMD");
  const std::vector<std::uint8_t> file(good.begin(), good.end());
  const HeaderCheck head = ReadModuleHeader(file);
  ASSERT_EQ(head.code, 0);
  ModuleContents contents = ContentsOf(file);
  contents.texts.assign(300, std::string(240, 'x'));
  const std::vector<std::uint8_t> big = EncodeModule(contents);
  std::ofstream(dir_ / "BIG.SMD", std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));

  const Outcome shown = Pack(dir_, {"--show", "BIG.SMD"});
  EXPECT_EQ(shown.status, 1) << shown.output;
  EXPECT_NE(shown.output.find("check           refused with 7"), std::string::npos) << shown.output;
}

}  // namespace
}  // namespace mkd
