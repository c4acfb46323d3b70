// The program as installed: the staged prefix's files, the launcher on the
// sample sessions and on a session author's own modules (built outside this
// tree against the installed SDK), in a pseudo-terminal with libvterm at the
// other end; and the Debian packages, their fields and files, installed into
// a scratch root and run from there.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menu_steps.h"
#include "pty_harness.h"
#include "scratch_dir.h"

namespace mkd::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kStage = MKD_STAGE_DIR;
const fs::path kPrefix = kStage / "prefix";
const fs::path kExample = kStage / "example";
// The guide's examples as installed, copied out and built (stage.cmake).
const fs::path kGuideExamples = kStage / "guide-examples/build";
const fs::path kPackages = MKD_PACKAGE_DIR;
const std::string kLibDir = MKD_INSTALL_LIBDIR;
#if defined(MKD_PAGER_HAS_WASM)
constexpr bool kPagerHasWasm = true;  // smd-pack carries the pager's side module
constexpr const char* kPagerForms = "x86-64 shared object and WebAssembly side module";
#else
constexpr bool kPagerHasWasm = false;
constexpr const char* kPagerForms = "x86-64 shared object";
#endif
#if defined(MKD_AUTHORS_HAVE_EMSCRIPTEN)
constexpr bool kAuthorsHaveEmscripten = true;  // add_session_module builds the side module too
#else
constexpr bool kAuthorsHaveEmscripten = false;
#endif

struct CommandResult {
  int status = -1;  // the exit code, or 128 + the signal
  std::string output;
};

// `command` through /bin/sh; its standard output.
CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A path as one word for /bin/sh.
std::string Quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What an install puts under its prefix.
std::vector<std::string> ExpectedFiles() {
  const std::string cmake = kLibDir + "/cmake/MalkoridanSessionSDK/";
  std::vector<std::string> files = {
      "bin/malkoridan-menu",
      "bin/malkoridan-tutorial",
      "bin/smd-pack",
      "bin/smd-run",
      "include/malkoridan/module_api.h",
      "include/malkoridan/module_api_mark.h",
      "include/malkoridan/session_module.h",
      "include/malkoridan/session_module.hpp",
      cmake + "MalkoridanSessionSDKConfig.cmake",
      cmake + "MalkoridanSessionSDKConfigVersion.cmake",
      cmake + "MalkoridanSessionSDKTargets.cmake",
      cmake + "MalkoridanSessionSDKTargets-" MKD_BUILD_CONFIG ".cmake",
      cmake + "session_module.cmake",
      cmake + "session_test.cmake",
      "share/doc/malkoridan-tutorial/README.md",
      "share/doc/malkoridan-tutorial/changelog.Debian.gz",
      "share/doc/malkoridan-tutorial/copyright",
      "share/doc/malkoridan-tutorial-dev/authoring.md",
      "share/doc/malkoridan-tutorial-dev/changelog.Debian.gz",
      "share/doc/malkoridan-tutorial-dev/copyright",
      "share/doc/malkoridan-tutorial-dev/console-reference.md",
      "share/doc/malkoridan-tutorial-dev/module-format.md",
      "share/lintian/overrides/malkoridan-tutorial",
      "share/lintian/overrides/malkoridan-tutorial-dev",
      "share/man/man1/malkoridan-menu.1.gz",
      "share/man/man1/malkoridan-tutorial.1.gz",
      "share/man/man1/smd-pack.1.gz",
      "share/man/man1/smd-run.1.gz",
  };
  for (const char* example : {"CMakeLists.txt", "greeting.c", "pager.cpp", "quiz.cpp", "quiz.txt", "valleys.txt"}) {
    files.push_back(std::string("share/doc/malkoridan-tutorial-dev/examples/") + example);
  }
  for (int n = 1; n <= 8; ++n) files.push_back("share/malkoridan-tutorial/MKD" + std::to_string(n) + ".SMD");
  return Sorted(files);
}

// Every cell blank on black, the cursor at the top: the screen a session
// leaves for the shell.
::testing::AssertionResult LeftClean(const PtySession& s) {
  if (const std::string wrong = NotBlankInOwnColours(s); !wrong.empty()) {
    return ::testing::AssertionFailure() << wrong << '\n' << s.ScreenDump();
  }
  if (s.CursorPos() != CellPos{1, 1}) return ::testing::AssertionFailure() << "cursor at " << s.CursorPos();
  return ::testing::AssertionSuccess();
}

// A directory of the test's own in the staging root, with a space in its
// name.
ScratchDir StagedScratchDir(const std::string& name) { return ScratchDir::Fresh(kStage / "scratch" / (name + " dir")); }

TEST(InstalledFiles, AreTheShippedSetUnderThePrefixAndUnderDestdir) {
  EXPECT_EQ(FilesUnder(kPrefix), ExpectedFiles());
  // DESTDIR stages the same set under another root, for the prefix /usr.
  EXPECT_EQ(FilesUnder(kStage / "destdir" / "usr"), ExpectedFiles());
  for (const char* program : {"malkoridan-menu", "malkoridan-tutorial", "smd-pack", "smd-run"}) {
    const auto perms = fs::status(kPrefix / "bin" / program).permissions();
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << program << " is not executable";
  }
  // The launcher names the prefix it was installed to, not the staging root.
  std::ifstream launcher(kStage / "destdir/usr/bin/malkoridan-tutorial");
  const std::string text((std::istreambuf_iterator<char>(launcher)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("installed_bindir='/usr/bin'"), std::string::npos);
  EXPECT_EQ(text.find("destdir"), std::string::npos);
}

TEST(InstalledManuals, RenderWithoutWarnings) {
  for (const char* page : {"malkoridan-menu.1.gz", "malkoridan-tutorial.1.gz", "smd-pack.1.gz", "smd-run.1.gz"}) {
    const fs::path file = kPrefix / "share/man/man1" / page;
    const CommandResult warnings = Shell("MANWIDTH=80 man --warnings -l " + Quoted(file) + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings.status, 0) << page;
    EXPECT_EQ(warnings.output, "") << page;
    const CommandResult text = Shell("MANWIDTH=80 man -l " + Quoted(file) + " 2>/dev/null");
    EXPECT_NE(text.output.find("EXIT STATUS"), std::string::npos) << page;
  }
}

// Each session module of the author's project carries its own C++ runtime
// (only what it uses) and needs no shared C++ library; neither does the menu.
TEST(InstalledPrograms, LoadNoSharedCxxRuntime) {
#ifndef MKD_STATIC_CXX_RUNTIME
  GTEST_SKIP() << "this build links the shared C++ runtime (sanitizers)";
#endif
  for (const fs::path& file : {kPrefix / "bin/malkoridan-menu", kExample / "session-code/MKD1.so"}) {
    const CommandResult needed = Shell("readelf -d " + Quoted(file) + " 2>&1");
    ASSERT_EQ(needed.status, 0) << needed.output;
    EXPECT_NE(needed.output.find("libc.so"), std::string::npos) << file;
    EXPECT_EQ(needed.output.find("libstdc++"), std::string::npos) << file << '\n' << needed.output;
    EXPECT_EQ(needed.output.find("libgcc_s"), std::string::npos) << file << '\n' << needed.output;
  }
}

// Installed as the distributions ship programs: stripped, with no record of
// the compilers, position-independent, the relocations read-only and bound
// at start.
TEST(InstalledPrograms, AreStrippedAndHardened) {
  for (const char* program : {"malkoridan-menu", "smd-pack"}) {
    const std::string file = Quoted(kPrefix / "bin" / program);
    const CommandResult sections = Shell("readelf -W -S " + file + " 2>&1");
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_EQ(sections.output.find(" .symtab "), std::string::npos) << program << " is not stripped";
    EXPECT_EQ(sections.output.find(" .comment "), std::string::npos) << program << " has a .comment section";
    const CommandResult headers = Shell("readelf -W -h -l -d " + file + " 2>&1");
    EXPECT_NE(headers.output.find("DYN (Position-Independent Executable file)"), std::string::npos) << program;
    EXPECT_NE(headers.output.find("GNU_RELRO"), std::string::npos) << program;
    EXPECT_NE(headers.output.find("BIND_NOW"), std::string::npos) << program;
  }
}

// What `make uninstall` does after an install under DESTDIR: every installed
// file goes, and the directories of ours with them; a file of the user's
// own, and the directories shared with other software, stay.
TEST(InstalledFiles, GoWithTheUninstall) {
  const fs::path root = kStage / "uninstalled/usr";
  EXPECT_EQ(FilesUnder(root), std::vector<std::string>{"share/doc/users-own.txt"});
  for (const char* dir : {"bin", "share/man/man1", "include"}) {
    EXPECT_TRUE(fs::is_directory(root / dir)) << dir << " was removed";
  }
  for (const char* dir : {"share/malkoridan-tutorial", "include/malkoridan", "share/doc/malkoridan-tutorial"}) {
    EXPECT_FALSE(fs::exists(root / dir)) << dir << " was left";
  }
}

TEST(InstalledPrograms, PrintTheirVersion) {
  for (const char* program : {"malkoridan-tutorial", "smd-pack"}) {
    const CommandResult r = Shell(Quoted(kPrefix / "bin" / program) + " --version </dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << program << '\n' << r.output;
    EXPECT_EQ(r.output, std::string(program) + " " MKD_VERSION "\n");
  }
}

// The sample sessions from the installed data directory, by the launcher
// without arguments; each way of ending a session leaves the screen clean.
struct SessionEnd {
  const char* name;
  int session;
  bool by_exit_key;
};

void PrintTo(const SessionEnd& e, std::ostream* out) { *out << e.name; }

class InstalledLauncher : public ::testing::TestWithParam<SessionEnd> {};

TEST_P(InstalledLauncher, RunsTheSampleSessionsAndLeavesTheScreenClean) {
  const SessionEnd& e = GetParam();
  auto s = PtySession::Start({(kPrefix / "bin/malkoridan-tutorial").string()}, {});
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send(std::to_string(e.session) + "\r");
  ASSERT_TRUE(WaitForText(*s, 2, "Session " + std::to_string(e.session) + ":"));
  if (e.by_exit_key) {
    ASSERT_TRUE(WaitForText(*s, 22, "F2, then Enter"));
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
  } else {
    ASSERT_TRUE(WalkSessionToItsEnd(*s));
  }
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  EXPECT_TRUE(LeftClean(*s));
}

INSTANTIATE_TEST_SUITE_P(Installed, InstalledLauncher,
                         ::testing::Values(SessionEnd{"Session1ToItsEnd", 1, false},
                                           SessionEnd{"Session8ToItsEnd", 8, false},
                                           SessionEnd{"Session3ByExitKey", 3, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The author's modules, built outside this tree: the launcher, reached
// through a symbolic link, starts the menu in a directory with a space.
TEST(InstalledLauncherOnAuthorsModules, ShowsTheirScreens) {
  const ScratchDir dir = StagedScratchDir("my sessions");
  for (const char* module : {"MKD1.SMD", "MKD2.SMD"}) fs::copy_file(kExample / module, dir.Path() / module);
  const fs::path link = dir.Path() / "start here";
  fs::create_symlink(kPrefix / "bin/malkoridan-tutorial", link);

  {
    auto s = PtySession::Start({link.string(), dir.Path().string()}, {});
    ASSERT_TRUE(WaitForMenu(*s));
    s->Send("1\r");
    ASSERT_TRUE(WaitForText(*s, 10, "Built outside the tree with the installed SDK (2 texts)"));
    ASSERT_TRUE(WaitForText(*s, 12, "Press Enter to end."));
    EXPECT_EQ(s->Cell(10, 10).bg, VgaColour(4));
    s->Send("\r");
    EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  }
  {
    SessionOptions options;
    options.working_dir = dir.Path();
    auto s = PtySession::Start({link.string(), "."}, options);
    ASSERT_TRUE(WaitForMenu(*s));
    s->Send("2\r");
    ASSERT_TRUE(WaitForText(*s, 2, "Session 2: Pages From Texts Alone"));
    ASSERT_TRUE(WaitForText(*s, 6, "The first page of a session made from a texts file."));
    s->Send("\r");
    ASSERT_TRUE(WaitForText(*s, 6, "The second and last page."));
    s->Send("\r");
    EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
    EXPECT_TRUE(LeftClean(*s));
  }
}

// The guide's examples, built from the installed copy with the installed
// SDK, each run from the menu as an author would first try it.
class InstalledGuideExample : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionOptions options;
    options.working_dir = kGuideExamples;
    s_ = PtySession::Start({(kPrefix / "bin/malkoridan-menu").string()}, options);
    ASSERT_TRUE(WaitForMenu(*s_));
  }
  void EndsCleanly() {
    EXPECT_EQ(s_->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s_->ScreenDump();
    EXPECT_TRUE(LeftClean(*s_));
  }
  std::unique_ptr<PtySession> s_;
};

// The quiz (C++): the entry line, the first field, the beep for a wrong
// answer, and the exit key it arms with one call, its key line shown.
TEST_F(InstalledGuideExample, QuizTakesAnswersBeepsAtWrongOnesAndEnds) {
  s_->Send("1\r");
  ASSERT_TRUE(WaitForText(*s_, 2, "A Short Quiz  -  question 1 of 2"));
  ASSERT_TRUE(WaitForText(*s_, 8, "Your answer? "));
  EXPECT_EQ(s_->Text(25, 9, 5), "2EXIT") << s_->ScreenDump();
  s_->Send("7\r");
  ASSERT_TRUE(WaitForText(*s_, 10, "Not quite."));
  EXPECT_TRUE(s_->WaitFor([](const PtySession& p) { return p.BellCount() >= 1; })) << "no beep";
  s_->Send(" 8, or so\r");  // the first field is "8"
  ASSERT_TRUE(WaitForText(*s_, 2, "question 2 of 2"));
  s_->Send("F2\r");
  ASSERT_TRUE(WaitForText(*s_, 6, "All 2 answered, 1 wrong tries."));
  s_->Send("\r");
  EndsCleanly();
}

TEST_F(InstalledGuideExample, QuizEndsOnTheExitKeyAfterEnter) {
  s_->Send("1\r");
  ASSERT_TRUE(WaitForText(*s_, 8, "Your answer? "));
  s_->SendF2(F2Form::Xterm);
  s_->Send("x\r");
  EndsCleanly();
}

// The C module, packed without texts.
TEST_F(InstalledGuideExample, CModuleShowsItsScreen) {
  s_->Send("3\r");
  ASSERT_TRUE(WaitForText(*s_, 10, "Hello from a session written in C."));
  EXPECT_EQ(s_->Cell(10, 10).bg, VgaColour(1));
  ASSERT_TRUE(WaitForText(*s_, 12, "Press Enter to end."));
  s_->Send("\r");
  EndsCleanly();
}

// The guide's texts file, by the pager smd-pack carries (2) and by the
// pager's installed source built as the author's own code (4).
TEST_F(InstalledGuideExample, TextsSessionShowsTwoScreens) {
  for (const int slot : {2, 4}) {
    if (slot == 4) SetUp();
    s_->Send(std::to_string(slot) + "\r");
    // The heading names the slot started, not the file's first line (1).
    ASSERT_TRUE(WaitForText(*s_, 2, "Session " + std::to_string(slot) + ": The Valleys")) << slot;
    ASSERT_TRUE(WaitForText(*s_, 3, "Screen 1 of 2")) << slot;
    ASSERT_TRUE(WaitForText(*s_, 6, "The first screen's first line.")) << slot;
    EXPECT_EQ(s_->RowText(7).find("The first screen's second line."), 5u) << s_->ScreenDump();
    s_->Send("\r");
    ASSERT_TRUE(WaitForText(*s_, 6, "The second screen, the last one.")) << slot;
    ASSERT_TRUE(WaitForText(*s_, 3, "Screen 2 of 2")) << slot;
    s_->Send("\r");
    EndsCleanly();
  }
}

// smd-run, installed, on the installed sample sessions: no terminal, the
// keys typed, the last screen on stdout, the program's status.
TEST(InstalledSmdRun, RunsTheMenuWithoutATerminal) {
  const std::string run = Quoted(kPrefix / "bin/smd-run");
  const std::string samples = Quoted(kPrefix / "share/malkoridan-tutorial");
  const CommandResult first = Shell(run + " --keys '1<Enter>' " + samples + " </dev/null 2>&1");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("Session 1: Overview of the Story"), std::string::npos) << first.output;
  EXPECT_EQ(std::count(first.output.begin(), first.output.end(), '\n'), 25) << first.output;
  const CommandResult exit_key = Shell(run + " --keys '<F2><Enter>' " + samples + " </dev/null 2>&1");
  EXPECT_EQ(exit_key.status, 0);
  EXPECT_EQ(exit_key.output, std::string(25, '\n')) << "the exit key leaves the screen blank";
  const CommandResult json = Shell(run + " --json --keys '7<Enter>' " + samples + " 2>&1");
  EXPECT_EQ(json.output.rfind("{\"waits\":[{\"cursor\":{\"row\":20,\"column\":15,\"visible\":true}", 0), 0u)
      << json.output.substr(0, 200);
  EXPECT_NE(json.output.find("\"status\":0}"), std::string::npos);
  const CommandResult bad = Shell(run + " --keys '<Nope>' " + samples + " 2>&1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output, "smd-run: --keys: <Nope>: no key of this name (a '<' typed as it is is <lt>)\n");
}

// A project in C alone (no C++ compiler enabled) builds a module with the
// installed SDK, and the module runs.
TEST(InstalledSdk, BuildsAModuleOfAProjectInCAlone) {
  const ScratchDir dir = StagedScratchDir("c only");
  fs::copy_file(kPrefix / "share/doc/malkoridan-tutorial-dev/examples/greeting.c", dir.Path() / "greeting.c");
  std::ofstream(dir.Path() / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.16)\n"
                                                  "project(c_only LANGUAGES C)\n"
                                                  "find_package(MalkoridanSessionSDK 1 REQUIRED)\n"
                                                  "add_session_module(NAME MKD3 SOURCES greeting.c)\n";
  const std::string build = Quoted(dir.Path() / "build");
  const CommandResult made =
      Shell("cmake -S " + Quoted(dir.Path()) + " -B " + build + " -G Ninja " +
            Quoted("-DCMAKE_PREFIX_PATH=" + kPrefix.string()) + " 2>&1 && cmake --build " + build + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const CommandResult run = Shell(Quoted(kPrefix / "bin/smd-run") + " --keys '3<Enter>' " + build + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Hello from a session written in C."), std::string::npos) << run.output;
}

// The examples' own tests (add_session_test), as an author runs them.
TEST(InstalledGuideExamples, PassTheirSessionTests) {
  const CommandResult tests = Shell("ctest --test-dir " + Quoted(kGuideExamples) + " 2>&1");
  EXPECT_EQ(tests.status, 0) << tests.output;
  EXPECT_NE(tests.output.find("100% tests passed"), std::string::npos) << tests.output;
  EXPECT_NE(tests.output.find("quiz_ends_on_the_exit_key ...."), std::string::npos) << tests.output;
}

// The guide's examples, built against the installed SDK: each module file
// carries the shared object and, where the author's build finds Emscripten,
// the side module too (the texts-alone one: the pager in the forms smd-pack
// carries); --show lists them, and this console starts each.
TEST(InstalledGuideExamples, CarryBothFormsWhereEmscriptenIsFound) {
  const std::string pack = Quoted(kPrefix / "bin/smd-pack");
  for (const int slot : {1, 2, 3, 4}) {
    const std::string file = "MKD" + std::to_string(slot) + ".SMD";
    const CommandResult shown = Shell(pack + " --show " + Quoted(kGuideExamples / file) + " 2>&1");
    EXPECT_EQ(shown.status, 0) << shown.output;
    const bool wasm = slot == 2 ? kPagerHasWasm : kAuthorsHaveEmscripten;
    std::string forms;
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("code ", 0) == 0) forms += line.substr(16, line.find(',') - 16) + ";";
    }
    EXPECT_EQ(forms, wasm ? "x86-64 shared object;WebAssembly side module;" : "x86-64 shared object;") << file << '\n'
                                                                                                       << shown.output;
    EXPECT_NE(shown.output.find("format version  " + std::string(wasm ? "2" : "1")), std::string::npos) << file;
  }
}

// smd-pack says what it wrote, and warns about a name the menu never opens
// (writing the file all the same).
TEST(InstalledSmdPack, SaysWhatItWroteAndWarnsAboutANameTheMenuWillNotOpen) {
  const ScratchDir dir = StagedScratchDir("packed");
  const std::string pack = Quoted(kPrefix / "bin/smd-pack");
  const std::string texts = Quoted(kPrefix / "share/doc/malkoridan-tutorial-dev/examples/valleys.txt");
  const std::string code = Quoted(kGuideExamples / "session-code/MKD1.so");
  struct Case {
    std::string arguments;
    std::string output;  // stdout and stderr, the size left out
  };
  std::vector<Case> cases = {
      {"--texts " + texts + " --output MKD2.SMD",
       "smd-pack: wrote MKD2.SMD (session 2): the pager, " + std::string(kPagerForms) + ", 8 texts, N bytes\n"},
      {"--code " + code + " --texts " + texts + " --output MKD9.SMD",
       "smd-pack: wrote MKD9.SMD (no session of the menu): x86-64 shared object, 8 texts, N bytes\n"
       "smd-pack: warning: the menu opens only MKD1.SMD to MKD8.SMD, in upper case; it will not open MKD9.SMD "
       "(only a module's HandOffToModule can start it)\n"},
      {"--texts " + texts + " --output mkd3.smd --quiet", ""},
  };
  if (kAuthorsHaveEmscripten) {
    cases.push_back({"--code " + code + " --code " + Quoted(kGuideExamples / "session-code/MKD1.wasm") + " --texts " +
                         texts + " --output MKD5.SMD",
                     "smd-pack: wrote MKD5.SMD (session 5): x86-64 shared object and WebAssembly side module, 8 "
                     "texts, N bytes\n"});
  }
  for (const Case& c : cases) {
    const CommandResult r = Shell("cd " + Quoted(dir.Path()) + " && " + pack + " " + c.arguments + " 2>&1");
    EXPECT_EQ(r.status, 0) << c.arguments << '\n' << r.output;
    EXPECT_EQ(std::regex_replace(r.output, std::regex(", [0-9]+ bytes"), ", N bytes"), c.output) << c.arguments;
  }
  for (const char* file : {"MKD2.SMD", "MKD9.SMD", "mkd3.smd"}) EXPECT_TRUE(fs::exists(dir.Path() / file)) << file;
  const CommandResult sized = Shell(pack + " --texts " + texts + " --output " + Quoted(dir.Path() / "MKD4.SMD"));
  EXPECT_NE(sized.output.find(", " + std::to_string(fs::file_size(dir.Path() / "MKD4.SMD")) + " bytes\n"),
            std::string::npos)
      << sized.output;
}

// The launcher becomes the menu: a signal reaches the menu itself and its
// end is the one the caller sees.
TEST(InstalledLauncherBecomesTheMenu, SoSignalsAndStatusPassThrough) {
  auto s = PtySession::Start({(kPrefix / "bin/malkoridan-tutorial").string()}, {});
  ASSERT_TRUE(WaitForMenu(*s));
  std::ifstream comm("/proc/" + std::to_string(s->Pid()) + "/comm");
  std::string name;
  comm >> name;
  EXPECT_EQ(name, "malkoridan-menu");
  s->SendSignal(SIGTERM);
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Signalled, -1, SIGTERM}));
}

TEST(InstalledLauncherRefuses, WhatItCannotStart) {
  const ScratchDir dir = StagedScratchDir("refusals");
  const std::string launcher = Quoted(kPrefix / "bin/malkoridan-tutorial");
  std::ofstream(dir.Path() / "plain file") << "not a directory\n";
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Quoted(dir.Path() / "no such"), 1,
       "malkoridan-tutorial: " + (dir.Path() / "no such").string() + ": no such directory\n"},
      {Quoted(dir.Path() / "plain file"), 1,
       "malkoridan-tutorial: " + (dir.Path() / "plain file").string() + ": not a directory\n"},
      {"one two", 2, "usage: malkoridan-tutorial [DIR]\n"},
      {"--colour", 2, "malkoridan-tutorial: unknown option '--colour'"},
      // A name that would retitle the window and clear the screen shows its
      // control bytes as '?'; the rest of it, UTF-8 included, as it is.
      {Quoted(dir.Path() / "\x1b]0;owned\a\x1b[2J \xc3\x9c \xc2\x9b"), 1,
       "malkoridan-tutorial: " + dir.Path().string() + "/?]0;owned??[2J \xc3\x9c ?: no such directory\n"},
  };
  for (const Case& c : cases) {
    const CommandResult r = Shell(launcher + " " + c.arguments + " </dev/null 2>&1");
    EXPECT_EQ(r.status, c.status) << c.arguments << '\n' << r.output;
    EXPECT_EQ(r.output.rfind(c.message, 0), 0u) << c.arguments << '\n' << r.output;
  }
  // Away from its menu, with none where it was installed (the DESTDIR copy
  // names /usr/bin).
  if (fs::exists("/usr/bin/malkoridan-menu")) GTEST_SKIP() << "a menu is installed in /usr/bin";
  fs::copy_file(kStage / "destdir/usr/bin/malkoridan-tutorial", dir.Path() / "copied");
  const CommandResult lost = Shell(Quoted(dir.Path() / "copied") + " </dev/null 2>&1");
  EXPECT_EQ(lost.status, 1) << lost.output;
  EXPECT_EQ(lost.output.rfind("malkoridan-tutorial: cannot find malkoridan-menu", 0), 0u) << lost.output;
}

// --help names the directory the launcher will really use: the one beside
// it in a moved tree (the DESTDIR copy was installed for /usr), else the one
// it was installed to.
TEST(InstalledLauncherHelp, NamesTheDirectoryItWillUse) {
  struct Case {
    fs::path launcher;
    std::string samples;
  };
  const ScratchDir dir = StagedScratchDir("help");
  fs::copy_file(kStage / "destdir/usr/bin/malkoridan-tutorial", dir.Path() / "alone");
  const std::vector<Case> cases = {
      {kPrefix / "bin/malkoridan-tutorial", (kPrefix / "share/malkoridan-tutorial").string()},
      {kStage / "destdir/usr/bin/malkoridan-tutorial", (kStage / "destdir/usr/share/malkoridan-tutorial").string()},
      {dir.Path() / "alone", "/usr/share/malkoridan-tutorial"},
  };
  for (const Case& c : cases) {
    const CommandResult r = Shell(Quoted(c.launcher) + " --help </dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Without DIR: the sample sessions in " + c.samples + ".\n"), std::string::npos)
        << c.launcher << '\n'
        << r.output;
  }
}

// A directory without any session module: the launcher says so in one line
// (its name as it is, backslashes and all) and still starts the menu; a
// relative MALKORIDAN_LOG names a file where the launcher was called.
TEST(InstalledLauncherOnADirectoryWithoutModules, SaysSoAndStillStartsTheMenu) {
  const ScratchDir caller = StagedScratchDir("caller");
  const fs::path empty = caller.Path() / "no \\c mods \\033";
  fs::create_directory(empty);
  const fs::path errors = caller.Path() / "errors";
  SessionOptions options;
  options.working_dir = caller.Path();
  options.extra_env = {"MALKORIDAN_LOG=menu.log"};
  auto s = PtySession::Start({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"",
                              (kPrefix / "bin/malkoridan-tutorial").string(), empty.string(), errors.string()},
                             options);
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3\r");
  ASSERT_TRUE(WaitForText(*s, 22, "Error 53"));
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();

  std::ifstream in(errors);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "malkoridan-tutorial: " + empty.string() + " holds no session modules (MKD1.SMD to MKD8.SMD)");
  EXPECT_TRUE(fs::is_regular_file(caller.Path() / "menu.log")) << "no log where the launcher was called";
  EXPECT_FALSE(fs::exists(empty / "menu.log")) << "the log went into DIR";
}

// A copy of the launcher away from the menu finds it (and the sample
// sessions) where it was installed.
TEST(InstalledLauncherCopied, FindsTheInstalledMenu) {
  const ScratchDir dir = StagedScratchDir("copy");
  fs::copy_file(kPrefix / "bin/malkoridan-tutorial", dir.Path() / "malkoridan-tutorial");
  auto s = PtySession::Start({(dir.Path() / "malkoridan-tutorial").string()}, {});
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("5\r");
  ASSERT_TRUE(WaitForText(*s, 2, "Session 5:"));
}

// ---------------------------------------------------------------------------
// The Debian packages

fs::path PackageFile(const std::string& name) {
  for (const auto& entry : fs::directory_iterator(kPackages)) {
    if (entry.path().filename().string().rfind(name + "_" MKD_PACKAGE_VERSION "_", 0) == 0 &&
        entry.path().extension() == ".deb") {
      return entry.path();
    }
  }
  return {};
}

std::string Field(const fs::path& deb, const std::string& field) {
  CommandResult r = Shell("dpkg-deb -f " + Quoted(deb) + " " + field + " 2>&1");
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Paths the package holds (files and links), from its data archive.
std::vector<std::string> PackagedFiles(const fs::path& deb) {
  const CommandResult r = Shell("dpkg-deb -c " + Quoted(deb));
  std::vector<std::string> files;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = r.output.find('\n', at);
    const std::string line = r.output.substr(at, end - at);
    at = end == std::string::npos ? r.output.size() : end + 1;
    if (line.empty() || line[0] == 'd') continue;
    const std::size_t path = line.find("./");
    if (path != std::string::npos) files.push_back(line.substr(path + 2));
  }
  return Sorted(files);
}

TEST(Packages, CarryTheirFieldsAndDependencies) {
  const fs::path runtime = PackageFile("malkoridan-tutorial");
  const fs::path dev = PackageFile("malkoridan-tutorial-dev");
  ASSERT_FALSE(runtime.empty()) << "no runtime package in " << kPackages;
  ASSERT_FALSE(dev.empty()) << "no -dev package in " << kPackages;

  EXPECT_EQ(Field(runtime, "Package"), "malkoridan-tutorial");
  for (const fs::path& deb : {runtime, dev}) {
    EXPECT_EQ(Field(deb, "Maintainer").rfind("The MALKORIDAN TUTORIAL authors <", 0), 0u) << Field(deb, "Maintainer");
  }
  EXPECT_EQ(Field(runtime, "Version"), MKD_PACKAGE_VERSION);
  std::string architecture = Shell("dpkg --print-architecture").output;
  architecture.erase(architecture.find_last_not_of('\n') + 1);
  EXPECT_EQ(Field(runtime, "Architecture"), architecture);
  // The sound card's library is opened at run time when present.
  EXPECT_EQ(Field(runtime, "Recommends"), "libasound2");
  const std::string depends = Field(runtime, "Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libasound"), std::string::npos) << depends;
#ifdef MKD_STATIC_CXX_RUNTIME
  EXPECT_EQ(depends.find("libstdc++"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libgcc"), std::string::npos) << depends;
#endif
  // A summary line, then a body whose lines are indented by one blank.
  for (const fs::path& deb : {runtime, dev}) {
    const std::string description = Field(deb, "Description");
    EXPECT_NE(description.find("\n "), std::string::npos) << description;
    EXPECT_EQ(description.find("\n  "), std::string::npos) << description;
  }

  EXPECT_EQ(Field(dev, "Package"), "malkoridan-tutorial-dev");
  EXPECT_NE(Field(dev, "Depends").find("malkoridan-tutorial (= " MKD_PACKAGE_VERSION ")"), std::string::npos)
      << Field(dev, "Depends");
  EXPECT_EQ(Field(dev, "Section"), "devel");
  EXPECT_EQ(Field(dev, "Suggests"), "emscripten") << "for the modules' WebAssembly form";
}

TEST(Packages, SplitTheInstalledFilesBetweenThem) {
  std::vector<std::string> both = PackagedFiles(PackageFile("malkoridan-tutorial"));
  const std::vector<std::string> dev = PackagedFiles(PackageFile("malkoridan-tutorial-dev"));
  EXPECT_TRUE(std::find(dev.begin(), dev.end(), "usr/bin/smd-pack") != dev.end());
  EXPECT_TRUE(std::find(both.begin(), both.end(), "usr/bin/malkoridan-menu") != both.end());
  both.insert(both.end(), dev.begin(), dev.end());
  std::vector<std::string> expected;
  for (const std::string& f : ExpectedFiles()) expected.push_back("usr/" + f);
  EXPECT_EQ(Sorted(both), Sorted(expected));
}

// Debian's own checks, the pedantic ones too: no error, warning or note
// (what stays is overridden in the package, with its reason). An
// unoptimised build (the sanitizers') has no checked string functions.
TEST(Packages, PassLintian) {
  const CommandResult r = Shell("lintian -I --pedantic " + Quoted(PackageFile("malkoridan-tutorial")) + " " +
                                Quoted(PackageFile("malkoridan-tutorial-dev")) + " 2>&1");
  ASSERT_NE(r.status, 127) << "lintian is not installed (tools/install-deps.sh test installs it)";
  std::vector<std::string> findings;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = std::min(r.output.find('\n', at), r.output.size());
    const std::string line = r.output.substr(at, end - at);
    at = end + 1;
#ifndef MKD_FORTIFIED
    if (line.find(" hardening-no-fortify-functions ") != std::string::npos) continue;
#endif
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || line.rfind("I: ", 0) == 0) {
      findings.push_back(line);
    }
  }
  EXPECT_EQ(findings, std::vector<std::string>{}) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(Packages, InstallIntoAScratchRootAndRun) {
  const ScratchDir root = StagedScratchDir("dpkg root");
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
    fs::create_directories(root.Path() / d);
  }
  std::ofstream(root.Path() / "var/lib/dpkg/status").flush();
  // Only these two packages are in the scratch root's database, so the C
  // library it depends on counts as missing there.
  const CommandResult install = Shell(
      "dpkg --root=" + Quoted(root.Path()) + " --force-not-root --force-depends --log=/dev/null -i " +
      Quoted(PackageFile("malkoridan-tutorial")) + " " + Quoted(PackageFile("malkoridan-tutorial-dev")) + " 2>&1");
  ASSERT_EQ(install.status, 0) << install.output;
  const CommandResult listed = Shell("dpkg --root=" + Quoted(root.Path()) + " -L malkoridan-tutorial");
  EXPECT_NE(listed.output.find("/usr/share/malkoridan-tutorial/MKD8.SMD"), std::string::npos) << listed.output;

  auto s = PtySession::Start({(root.Path() / "usr/bin/malkoridan-tutorial").string()}, {});
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("4\r");
  ASSERT_TRUE(WaitForText(*s, 2, "Session 4:"));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
}

}  // namespace
}  // namespace mkd::e2e
