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
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "scratch_dir.h"

namespace mkd::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kStage = MKD_STAGE_DIR;
const fs::path kPrefix = kStage / "prefix";
const fs::path kExample = kStage / "example";
const fs::path kPackages = MKD_PACKAGE_DIR;
const std::string kLibDir = MKD_INSTALL_LIBDIR;

constexpr int kEntryRow = 20;
constexpr int kEntryCol = 15;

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
      "include/malkoridan/module_api.h",
      "include/malkoridan/session_module.hpp",
      cmake + "MalkoridanSessionSDKConfig.cmake",
      cmake + "MalkoridanSessionSDKConfigVersion.cmake",
      cmake + "MalkoridanSessionSDKTargets.cmake",
      cmake + "MalkoridanSessionSDKTargets-" MKD_BUILD_CONFIG ".cmake",
      cmake + "session_module.cmake",
      "share/doc/malkoridan-tutorial/README.md",
      "share/doc/malkoridan-tutorial-dev/authoring.md",
      "share/doc/malkoridan-tutorial-dev/module-format.md",
      "share/man/man1/malkoridan-menu.1.gz",
      "share/man/man1/malkoridan-tutorial.1.gz",
      "share/man/man1/smd-pack.1.gz",
  };
  for (int n = 1; n <= 8; ++n) files.push_back("share/malkoridan-tutorial/MKD" + std::to_string(n) + ".SMD");
  return Sorted(files);
}

bool MenuWaits(const PtySession& s) {
  return s.Text(25, 9, 5) == "2EXIT" && s.CursorPos() == CellPos{kEntryRow, kEntryCol};
}

::testing::AssertionResult WaitForMenu(PtySession& s) {
  if (s.WaitFor(MenuWaits)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the menu never waited in its entry box\n" << s.ScreenDump();
}

::testing::AssertionResult WaitForText(PtySession& s, int row, const std::string& text) {
  if (s.WaitFor([&](const PtySession& p) { return p.RowText(row).find(text) != std::string::npos; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "row " << row << " never showed \"" << text << "\"\n" << s.ScreenDump();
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
  for (const char* program : {"malkoridan-menu", "malkoridan-tutorial", "smd-pack"}) {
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
  for (const char* page : {"malkoridan-menu.1.gz", "malkoridan-tutorial.1.gz", "smd-pack.1.gz"}) {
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
    // Enter through every screen; the last one says what Enter does.
    const std::regex counter(R"(Sample screen 1 of (\d+))");
    std::smatch m;
    std::string row;
    ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
      row = p.RowText(3);
      return std::regex_search(row, m, counter);
    })) << s->ScreenDump();
    const int screens = std::stoi(m[1].str());
    for (int screen = 1; screen <= screens; ++screen) {
      ASSERT_TRUE(WaitForText(*s, 3, "Sample screen " + std::to_string(screen) + " of " + std::to_string(screens)));
      ASSERT_TRUE(WaitForText(*s, 22, screen < screens ? "Enter: the next screen." : "Press Enter to end the session"));
      s->Send("\r");
    }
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
