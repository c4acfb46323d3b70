// The built menu under faults and hostile input, in a pseudo-terminal with
// libvterm at the other end: every way it can end gives the terminal back,
// a resize shows the whole screen again, floods and odd bytes neither crash
// nor stall it, resource limits give their reports, and it opens nothing
// but the terminal, the sound device and the module file.
//
// The painted screen itself is checked cell by cell in menu_e2e_test.cpp;
// here a screen the menu showed is the reference for the same screen later.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/module_format.h"
#include "menu_steps.h"
#include "module_files.h"
#include "pty_child.h"
#include "pty_harness.h"
#include "scratch_dir.h"
#include "sound/speaker_alsa.h"

namespace mkd::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kMenuProgram = MKD_MENU_PROGRAM;
const char* const kModuleDir = MKD_MODULE_DIR;
const char* const kHostileModuleDir = MKD_HOSTILE_MODULE_DIR;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;  // address and undefined-behaviour sanitizers
#else
constexpr bool kSanitizerBuild = false;
#endif

constexpr int kEntryMax = 255;

// ---------------------------------------------------------------------------
// Helpers

// One of the hostile modules of tests/modules as session 3's module file.
void InstallHostile(const std::string& behaviour, const fs::path& dir) {
  fs::copy_file(fs::path(kHostileModuleDir) / ("HOSTILE_" + behaviour + ".SMD"), dir / "MKD3.SMD");
}

// A terminal of the harness's defaults whose program starts in `dir`.
SessionOptions OptionsIn(const ScratchDir& dir) {
  SessionOptions options;
  options.working_dir = dir.Path();
  return options;
}

// Every key sent so far has been read: a probe echoes at the entry cursor
// `at`, and Backspace takes it back.
::testing::AssertionResult Synced(PtySession& s, CellPos at) {
  const CellPos next = at.col == 80 ? CellPos{at.row + 1, 1} : CellPos{at.row, at.col + 1};
  s.Send("#");
  if (!s.WaitFor([&](const PtySession& p) { return p.Cell(at.row, at.col).code_point == U'#' && CursorAt(p, next); })) {
    return ::testing::AssertionFailure() << "the probe did not echo at " << at << '\n' << s.ScreenDump();
  }
  s.Send("\x7f");
  if (!s.WaitFor([&](const PtySession& p) { return p.Cell(at.row, at.col).code_point == U' ' && CursorAt(p, at); })) {
    return ::testing::AssertionFailure() << "Backspace did not take the probe back\n" << s.ScreenDump();
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult Synced(PtySession& s, int col) { return Synced(s, CellPos{kEntryRow, col}); }

// Types `entry` into the empty entry box, waits for its echo, presses Enter
// and waits until the rejection has blanked the box and the menu asks again.
::testing::AssertionResult Rejects(PtySession& s, const std::string& entry) {
  s.Send(entry);
  const int end = kEntryCol + static_cast<int>(entry.size());
  if (!s.WaitFor([&](const PtySession& p) { return AtEntry(p, end); })) {
    return ::testing::AssertionFailure() << "\"" << entry << "\" was not typed\n" << s.ScreenDump();
  }
  s.Send("\r");
  if (!s.WaitFor([&](const PtySession& p) {
        return AtEntry(p, kEntryCol) && p.Cell(kEntryRow, kEntryCol).code_point == U' ';
      })) {
    return ::testing::AssertionFailure() << "\"" << entry << "\" was not rejected\n" << s.ScreenDump();
  }
  return ::testing::AssertionSuccess();
}

// The exit key's end: status 0, the window blank in the terminal's own
// colours, cursor at (1, 1).
void ExpectExitKeyEnd(PtySession& s) {
  ASSERT_EQ(s.WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s.ScreenDump();
  EXPECT_EQ(NotBlankInOwnColours(s), "") << s.ScreenDump();
  EXPECT_EQ(s.CursorPos(), (CellPos{1, 1}));
  ExpectTerminalRestored(s);
}

// A kB figure of /proc/<pid>/status ("VmHWM", "VmSize", ...).
std::optional<long> StatusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// The descriptor the process's next open would get: the lowest one free.
int LowestFreeFd(pid_t pid) {
  std::vector<bool> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const auto fd = static_cast<std::size_t>(std::atoi(entry.path().filename().c_str()));
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  std::size_t fd = 0;
  while (fd < used.size() && used[fd]) ++fd;
  return static_cast<int>(fd);
}

// The only child of `parent` (the menu under a wrapper shell).
std::optional<pid_t> ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = 0;
  if (in >> child) return child;
  return std::nullopt;
}

// An environment entry that adds `options` to what the variable already
// holds (the sanitizer runtimes of the sanitizer builds read these; the
// others ignore them).
std::string AddedOptions(const char* variable, const std::string& options) {
  const char* now = std::getenv(variable);
  return std::string(variable) + "=" + (now != nullptr && *now != '\0' ? std::string(now) + ":" : "") + options;
}

// Cells of `picture` within rows x cols of the terminal that it does not show.
int CellsDiffering(const PtySession& s, const Picture& picture, int rows, int cols) {
  int count = 0;
  for (int row = 1; row <= std::min(rows, 25); ++row) {
    for (int col = 1; col <= std::min(cols, 80); ++col) {
      if (!SameCell(s.Cell(row, col), picture[row - 1][col - 1])) ++count;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------
// Every end gives the terminal back.
//
// The menu runs under a shell, as from a prompt; when it has ended the shell
// writes three marks from (1, 79). They must come out in the terminal's own
// colours, unblinking and not bold, and the third must wrap to (2, 1):
// colours and autowrap were given back, not only the line modes and the
// cursor. The shell exits with the menu's status (128 + n for signal n).

struct Ending {
  std::string name;
  int exit_code = 0;
  Modules modules = Modules::Samples;
  bool redirected = false;                             // stdin from /dev/null, stdout to /dev/null
  std::string hostile = {};                            // session 3 is this hostile module
  std::function<void(PtySession&, pid_t menu)> cause;  // run once the menu waits
  std::string file_left_empty = {};                    // a file the module made, which nothing may reach
};

std::ostream& operator<<(std::ostream& out, const Ending& e) { return out << e.name; }

Ending BySignal(std::string name, int signal_number) {
  return {
      .name = std::move(name), .exit_code = 128 + signal_number, .cause = [signal_number](PtySession& s, pid_t menu) {
        s.Send("3");
        ASSERT_TRUE(Synced(s, kEntryCol + 1));
        ASSERT_EQ(::kill(menu, signal_number), 0);
      }};
}

Ending ByHostileModule(std::string name, std::string behaviour, int exit_code) {
  return {.name = std::move(name),
          .exit_code = exit_code,
          .modules = Modules::None,
          .hostile = std::move(behaviour),
          .cause = [](PtySession& s, pid_t) { s.Send("3\r"); }};
}

// The module writes " moved" (on row 21, after its "hostile") once it has
// taken the numbers, reads an entry ("ok", typed on the terminal) and writes
// "read"; its end is the console's orderly end.
Ending TakesTheDescriptors(std::string name, std::string behaviour, std::string file) {
  Ending e = ByHostileModule(std::move(name), std::move(behaviour), 0);
  e.file_left_empty = std::move(file);
  e.cause = [](PtySession& s, pid_t) {
    s.Send("3\r");
    ASSERT_TRUE(s.WaitFor([](const PtySession& p) { return p.RowText(21).starts_with("hostile moved"); }))
        << s.ScreenDump();
    s.Send("ok\r");
    ASSERT_TRUE(s.WaitFor([](const PtySession& p) {
      return p.RowText(21).starts_with("hostile movedok") && p.RowText(22).starts_with("read");
    })) << s.ScreenDump();
  };
  return e;
}

std::vector<Ending> Endings() {
  return {
      {.name = "ExitKey",
       .cause = [](PtySession& s, pid_t) { s.Send(std::string("3") + std::string(F2Bytes(F2Form::Xterm)) + "\r"); }},
      {.name = "FailureReport",
       .exit_code = 1,
       .modules = Modules::None,
       .cause =
           [](PtySession& s, pid_t) {
             s.Send("3\r");
             ASSERT_TRUE(s.WaitFor([](const PtySession& p) {
               return p.Text(22, 1, 26) == "Error 53  at pgm-ctr: 624 ";
             })) << s.ScreenDump();
           }},
      // The sample module returns after its last screen; the console ends.
      {.name = "ModuleEnd",
       .cause =
           [](PtySession& s, pid_t) {
             s.Send("6\r");
             ASSERT_TRUE(WalkSessionToItsEnd(s));
           }},
      // Standard input and output lead elsewhere: the screen and the keys
      // are the controlling terminal's all the same.
      {.name = "StandardInputAndOutputRedirected",
       .redirected = true,
       .cause = [](PtySession& s, pid_t) { s.Send(std::string("3") + std::string(F2Bytes(F2Form::Xterm)) + "\r"); }},
      BySignal("Sigterm", SIGTERM),
      BySignal("Sighup", SIGHUP),
      BySignal("Sigint", SIGINT),
      BySignal("Sigquit", SIGQUIT),
      // Crash signals, sent by kill: the give-back runs in the handler.
      BySignal("Sigsegv", SIGSEGV),
      BySignal("Sigbus", SIGBUS),
      BySignal("Sigfpe", SIGFPE),
      BySignal("Sigill", SIGILL),
      BySignal("Sigabrt", SIGABRT),
      // The other signals whose default action ends the process.
      BySignal("Sigusr1", SIGUSR1),
      BySignal("Sigalrm", SIGALRM),
      BySignal("Sigxfsz", SIGXFSZ),
      BySignal("Sigsys", SIGSYS),
      BySignal("Sigrtmin", SIGRTMIN),
      BySignal("Sigrtmax", SIGRTMAX),
      // Hostile modules, started as session 3.
      ByHostileModule("ModuleCallsExit", "EXIT", 3),
      ByHostileModule("ModuleConstructorCallsExit", "CONSTRUCTOR_EXIT", 3),
      ByHostileModule("ModuleOverflowsItsStack", "STACK_OVERFLOW", 128 + SIGSEGV),
      ByHostileModule("ModuleFaults", "FAULT", 128 + SIGSEGV),
      ByHostileModule("ModuleFaultsOnAThreadOfItsOwn", "THREAD_FAULT", 128 + SIGSEGV),
      // The program gives every thread a signal stack, a module's too.
      ByHostileModule("ModuleOverflowsTheStackOfAThreadOfItsOwn", "THREAD_STACK_OVERFLOW", 128 + SIGSEGV),
      ByHostileModule("ModuleCallsAlarm", "ALARM", 128 + SIGALRM),
      ByHostileModule("ModuleClosesStandardDescriptors", "CLOSE_STDIO", 0),
      // The module's own file, or /dev/null, on the console's descriptor
      // numbers: the screen and the keys go on on the terminal.
      TakesTheDescriptors("ModuleOpensAFileOnTheTerminalsNumber", "TAKE_DESCRIPTORS", "module.out"),
      TakesTheDescriptors("ModulePutsDevNullOnTheTerminalsNumber", "NULL_DESCRIPTORS", ""),
      {.name = "ModuleOpensAFileOnTheTerminalsNumberThenSigterm",
       .exit_code = 128 + SIGTERM,
       .modules = Modules::None,
       .hostile = "TAKE_THEN_TERM",
       .cause = [](PtySession& s, pid_t) { s.Send("3\r"); },
       .file_left_empty = "module.out"},
  };
}

class EndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(EndTest, GivesTheTerminalBack) {
  const Ending& e = GetParam();
  // The address sanitizer takes a real fault's SIGSEGV for its own report.
  if (kSanitizerBuild && (e.hostile == "FAULT" || e.hostile == "THREAD_FAULT")) {
    GTEST_SKIP() << "the address sanitizer reports the fault itself";
  }
  if (kSanitizerBuild && e.hostile == "THREAD_STACK_OVERFLOW") {
    GTEST_SKIP() << "the sanitizers' runtimes start the threads: the program's signal stack for a module's "
                    "thread is left out there";
  }
  ScratchDir dir{"mkd-rel"};
  InstallModules(e.modules, kModuleDir, dir.Path());
  if (!e.hostile.empty()) InstallHostile(e.hostile, dir.Path());
  SessionOptions options = OptionsIn(dir);
  // No core file: the crash signals would leave one in the directory.
  const std::string script = std::string("ulimit -c 0; \"$0\"") + (e.redirected ? " </dev/null >/dev/null" : "") +
                             "; status=$?; printf '\\033[1;79H~~~'; exit $status";
  auto s = PtySession::Start({"/bin/sh", "-c", script, kMenuProgram}, options);
  if (e.cause) {
    ASSERT_TRUE(WaitForMenu(*s));
    const std::optional<pid_t> menu = ChildOf(s->Pid());
    ASSERT_TRUE(menu.has_value()) << "no menu process under the shell";
    e.cause(*s, *menu);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, e.exit_code, 0})) << s->ScreenDump();
  for (const CellPos at : {CellPos{1, 79}, CellPos{1, 80}, CellPos{2, 1}}) {
    const ScreenCell c = s->Cell(at.row, at.col);
    EXPECT_EQ(c.code_point, U'~') << "at " << at << ": autowrap was left off\n" << s->ScreenDump();
    EXPECT_TRUE(c.fg_default && c.bg_default) << "at " << at << ": colours were not given back";
    EXPECT_FALSE(c.blink || c.bold || c.reverse) << "at " << at << ": attributes were not given back";
  }
  ExpectTerminalRestored(*s);
  if (!e.file_left_empty.empty()) {
    const fs::path file = dir.Path() / e.file_left_empty;
    EXPECT_TRUE(fs::exists(file)) << "the module made no file";
    EXPECT_EQ(ReadFile(file), "") << "terminal bytes went into the module's file";
  }
}

INSTANTIATE_TEST_SUITE_P(Menu, EndTest, ::testing::ValuesIn(Endings()),
                         [](const ::testing::TestParamInfo<Ending>& p) { return p.param.name; });

// The terminal goes away (the window closed, the connection dropped): the
// pty's master side is closed. The kernel hangs the terminal up, and the
// menu must end, without a crash and without waiting for ever. This needs a
// pty of its own, whose master the test can close. With SIGHUP ignored
// (nohup) the menu sees the hang-up itself: it ends at once, leaving the
// entries typed ahead and the tones they queued unhandled (through all of
// them it would take 0.25 s a beep, over a minute here).
TEST(HangUpTest, ClosingTheTerminalEndsTheMenu) {
  struct Case {
    const char* name;
    bool ignore_hang_up;
    int entries_typed_ahead;  // rejected entries, each queueing a beep
  };
  const Case cases[] = {
      {"SIGHUP by default", false, 0},
      {"SIGHUP ignored", true, 0},
      {"SIGHUP ignored, 400 entries typed ahead", true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir{"mkd-rel"};
    InstallModules(Modules::Samples, kModuleDir, dir.Path());
    PtyChildOptions options;
    options.working_dir = dir.Path().string();
    options.keep_slave = true;
    if (c.ignore_hang_up) {
      options.in_child = [](const PtyExecPlan& plan, int exec_error_fd) {
        signal(SIGHUP, SIG_IGN);
        PtyExec(plan, exec_error_fd);
      };
    }
    const auto menu = PtyChild::Start({kMenuProgram}, options);

    // Reads the menu's output until `done` holds; false on the guard timeout
    // or the end of the menu.
    std::string output;
    const auto read_until = [&](const std::function<bool()>& done) {
      return menu->ReadUntil(done, kDefaultTimeout, [&](std::string_view bytes) { output.append(bytes); });
    };
    // The key line is out, then the probe echoes: the menu reads its keys.
    const bool painted = read_until([&] { return output.find("EXIT") != std::string::npos; });
    const std::size_t after_paint = output.size();
    if (painted) menu->Send("#");
    const bool reading = painted && read_until([&] { return output.find('#', after_paint) != std::string::npos; });
    // The entries go in; the menu has read them all (its type-ahead holds
    // them) once the terminal's input queue is empty.
    std::string typed = "\x7f";  // the probe out again
    for (int i = 0; i < c.entries_typed_ahead; ++i) typed += "9\r";
    bool all_read = true;
    if (reading && c.entries_typed_ahead > 0) {
      menu->Send(typed);
      all_read = read_until([&] {
        int waiting = 0;
        return ioctl(menu->SlaveFd(), FIONREAD, &waiting) == 0 && waiting == 0;
      });
    }

    menu->CloseMaster();
    // Well within the time one tone queue takes (33 beeps: 8 s).
    constexpr int kAtOnceMs = 5000;
    pollfd done{menu->PidFd(), POLLIN, 0};
    const bool ended =
        menu->Exited() || poll(&done, 1, c.ignore_hang_up ? kAtOnceMs : static_cast<int>(kDefaultTimeout.count())) == 1;
    menu->Kill();  // reaps it; one still running is ended first
    const int status = menu->WaitStatus().value_or(-1);
    ASSERT_TRUE(painted && reading) << "the menu did not come up: " << output.size() << " bytes of output";
    ASSERT_TRUE(all_read) << "the menu did not read the entries typed ahead";
    ASSERT_TRUE(ended) << "the menu went on running after the hang-up";
    // Ended by the hang-up's SIGHUP, or in order at the input's end.
    const bool by_hang_up = WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
    const bool in_order = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(c.ignore_hang_up ? in_order : (by_hang_up || in_order)) << "wait status " << std::hex << status;
  }
}

// ---------------------------------------------------------------------------
// A resize shows the whole screen again.

// On its controlling terminal the menu hears of a resize by SIGWINCH; after
// setsid (the terminal on stdin and stdout only) no signal comes, and the
// menu's wait for keys looks at the size itself.
class TerminalResizeTest : public ::testing::TestWithParam<bool> {};

TEST_P(TerminalResizeTest, ShrinkingAndGrowingShowsTheWholeScreenAgain) {
  const bool controlling = GetParam();
  ScratchDir dir{"mkd-rel"};
  const std::vector<std::string> argv =
      controlling ? std::vector<std::string>{kMenuProgram} : std::vector<std::string>{"setsid", "-w", kMenuProgram};
  auto s = PtySession::Start(argv, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3");
  ASSERT_TRUE(Synced(*s, kEntryCol + 1));
  const Picture menu = Snapshot(*s);

  // Too small for the screen: the size notice, the cursor hidden.
  s->Resize(12, 40);
  EXPECT_TRUE(s->WaitFor([&](const PtySession& p) {
    for (int row = 1; row <= 12; ++row) {
      if (p.RowText(row).find("Terminal too small: 40 x 12") != std::string::npos) return !p.CursorVisible();
    }
    return false;
  })) << s->ScreenDump();

  // Back to full size: the terminal has lost the rest; the menu paints it.
  s->Resize(25, 80);
  EXPECT_TRUE(s->WaitFor([&](const PtySession& p) {
    return CellsDiffering(p, menu, 25, 80) == 0 && AtEntry(p, kEntryCol + 1);
  })) << CellsDiffering(*s, menu, 25, 80)
      << " cells differ at 25 x 80\n"
      << s->ScreenDump();

  // Larger: the screen at the top left, black around it.
  s->Resize(30, 100);
  const auto black_around = [](const PtySession& p) {
    for (int row = 1; row <= p.Rows(); ++row) {
      for (int col = 1; col <= p.Cols(); ++col) {
        if (row <= 25 && col <= 80) continue;
        const ScreenCell c = p.Cell(row, col);
        if (c.code_point != U' ' || c.bg != VgaColour(0)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(s->WaitFor([&](const PtySession& p) {
    return CellsDiffering(p, menu, 25, 80) == 0 && black_around(p) && AtEntry(p, kEntryCol + 1);
  })) << s->ScreenDump();

  ASSERT_TRUE(Synced(*s, kEntryCol + 1));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

INSTANTIATE_TEST_SUITE_P(Menu, TerminalResizeTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
  return p.param ? std::string("ControllingTerminal") : std::string("NoControllingTerminal");
});

// ---------------------------------------------------------------------------
// Hostile and odd input.

// A paste of 4 MB, then Enter. The entry takes 255 characters, the echo
// fills 66, 80, 80 and 29 cells of rows 20 to 23, the rest is ignored; the
// entry is rejected and the menu asks again. The menu's peak memory grows by
// far less than the paste: nothing holds on to it.
enum class PasteForm { Raw, Bracketed };

class PasteTest : public ::testing::TestWithParam<PasteForm> {};

TEST_P(PasteTest, MegabytesFillTheEntryAndMemoryStaysBounded) {
  constexpr std::size_t kPasteBytes = std::size_t{4} << 20;
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  // The address sanitizer keeps freed blocks back on purpose; without that
  // quarantine what is measured is what the program itself holds.
  options.extra_env = {AddedOptions("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")};
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  const std::optional<long> peak_before = StatusKb(s->Pid(), "VmHWM");
  ASSERT_TRUE(peak_before.has_value());

  std::string paste(kPasteBytes, ' ');
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('a' + i % 26);
  if (GetParam() == PasteForm::Bracketed) paste = "\x1b[200~" + paste + "\x1b[201~";
  s->Send(paste);
  s->Send("\r");

  // Rejected: the cursor is back in the entry box, columns 14 to 17 are
  // blanked, and the 255th character still stands at (23, 29).
  const auto typed = [](int i) { return static_cast<char32_t>('a' + i % 26); };
  ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
    return AtEntry(p, kEntryCol) && p.Cell(kEntryRow, 18).code_point == typed(3) &&
           p.Cell(23, 29).code_point == typed(kEntryMax - 1);
  })) << s->ScreenDump();
  for (int i = 3; i < kEntryMax; ++i) {
    const int at = kEntryCol - 1 + i;  // 0-based from (20, 1)
    ASSERT_EQ(s->Cell(kEntryRow + at / 80, 1 + at % 80).code_point, typed(i)) << "character " << i + 1;
  }
  EXPECT_NE(s->Cell(23, 30).code_point, typed(kEntryMax)) << "a 256th character was typed";

  const std::optional<long> peak_after = StatusKb(s->Pid(), "VmHWM");
  ASSERT_TRUE(peak_after.has_value());
  const long grown_kb = *peak_after - *peak_before;
  RecordProperty("peak_growth_kb", std::to_string(grown_kb));
  EXPECT_LT(grown_kb, static_cast<long>(kPasteBytes / 1024 / 2)) << "peak memory grew with the paste";

  ASSERT_TRUE(Synced(*s, kEntryCol));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

INSTANTIATE_TEST_SUITE_P(Menu, PasteTest, ::testing::Values(PasteForm::Raw, PasteForm::Bracketed),
                         [](const ::testing::TestParamInfo<PasteForm>& p) {
                           return p.param == PasteForm::Raw ? std::string("Raw") : std::string("Bracketed");
                         });

// Every byte value but Enter's, in ascending order, in one burst: the
// printable ones are typed, Backspace (0x08 on an empty entry, 0x7F after
// "~") takes one back, and nothing else types, presses a key that acts, or
// ends the program: controls are ignored, a lone Esc meets an empty entry,
// and the bytes from 0x80 on are not valid UTF-8 in this order.
TEST(HostileInputTest, EveryByteValue) {
  ScratchDir dir{"mkd-rel"};
  InstallModules(Modules::None, kModuleDir, dir.Path());
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r') bytes += static_cast<char>(b);
  }
  s->Send(bytes);
  std::string printable;
  for (char c = ' '; c < '~'; ++c) printable += c;
  const int end = kEntryCol - 1 + static_cast<int>(printable.size());  // 0-based from (20, 1)
  ASSERT_TRUE(Synced(*s, CellPos{kEntryRow + end / 80, 1 + end % 80})) << "the entry should hold \" \" to \"}\"";
  for (std::size_t i = 0; i < printable.size(); ++i) {
    const int at = kEntryCol - 1 + static_cast<int>(i);
    EXPECT_EQ(s->Cell(kEntryRow + at / 80, 1 + at % 80).code_point, static_cast<char32_t>(printable[i]))
        << "character " << i + 1;
  }
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// Sequences cut off after every byte, each followed by a control byte that
// no sequence can take: the cut-off part is dropped whatever the timing,
// types nothing and is no F2. The entry is empty meanwhile, so a lone Esc
// (dropped or taken as the Esc key) changes nothing either. At the end "9"
// and Enter are rejected: no F2 was recorded on the way.
TEST(HostileInputTest, SequencesCutOffAtEveryByte) {
  std::vector<std::string> sequences;
  for (F2Form form : AllF2Forms()) sequences.emplace_back(F2Bytes(form));
  sequences.insert(sequences.end(), {
                                        "\x1b[12;40R",                     // cursor position report
                                        "\x1b[?64;1;2;6;22c",              // device attributes
                                        "\x1b[200~",                       // bracketed paste start
                                        "\x1b]11;rgb:0000/0000/0000\x07",  // OSC colour reply
                                        "\x1bP1$r0m\x1b\\",                // DCS status string
                                        "\x1b[97;5u",                      // kitty Ctrl+A
                                        "\x1b[27;5;13~",                   // modifyOtherKeys Ctrl+Enter
                                        "\xe2\x82\xac",                    // UTF-8 euro sign
                                        "\xf0\x9f\x98\x80",                // UTF-8 emoji
                                    });
  ScratchDir dir{"mkd-rel"};
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  int cuts = 0;
  for (const std::string& sequence : sequences) {
    for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
      s->Send(sequence.substr(0, cut) + "\x01");
      ++cuts;
      ASSERT_TRUE(Synced(*s, kEntryCol)) << "after " << cut << " bytes of sequence " << cuts;
    }
  }
  ASSERT_TRUE(Rejects(*s, "9"));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// A terminal whose answer to the start-up query is cut by a slow link: the
// cursor report and the start of the DA1 reply come in time, the rest of
// the DA1 reply only after the start-up wait has ended. It is the reply's,
// never typed: the entry stays empty.
TEST(HostileInputTest, TheRestOfAStartUpReplyThatComesLateIsNotTyped) {
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  bool answered = false;
  options.answer_as = [&answered](std::string_view /*libvterm_replies*/) {
    if (answered) return std::string();
    answered = true;
    return std::string("\x1b[1;1R\x1b[?62;");
  };
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("22c");
  ASSERT_TRUE(Synced(*s, kEntryCol)) << "the rest of the reply was typed";
  ASSERT_TRUE(Rejects(*s, "9"));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// Ten thousand F2 presses in one burst, in every form, during an entry:
// nothing shows and nothing is typed; Enter ends the program once, in order.
TEST(HostileInputTest, TenThousandF2InABurstEndOnce) {
  const std::span<const F2Form> forms = AllF2Forms();
  std::string burst;
  for (std::size_t i = 0; i < 10'000; ++i) burst += F2Bytes(forms[i % forms.size()]);
  ScratchDir dir{"mkd-rel"};
  InstallModules(Modules::Samples, kModuleDir, dir.Path());
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3");
  s->Send(burst);
  ASSERT_TRUE(Synced(*s, kEntryCol + 1));
  s->Send("\r");
  ExpectExitKeyEnd(*s);
  EXPECT_EQ(s->BellCount(), 0);
}

// "3" and Enter typed before the program started, while the terminal was
// still in its shell's line mode, on a terminal that answers the cursor
// query and on one that never does: "3" hands off.
class TypeAheadTest : public ::testing::TestWithParam<QueryReplies> {};

TEST_P(TypeAheadTest, EnterTypedBeforeTheStartEndsTheEntry) {
  ScratchDir dir{"mkd-rel"};
  InstallModules(Modules::Samples, kModuleDir, dir.Path());
  SessionOptions options = OptionsIn(dir);
  options.replies = GetParam();
  options.type_ahead = "3\r";
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
    return p.RowText(2).find("Session 3: The Three Gates") != std::string::npos;
  })) << s->ScreenDump();
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  ExpectTerminalRestored(*s);
}

INSTANTIATE_TEST_SUITE_P(Menu, TypeAheadTest, ::testing::Values(QueryReplies::Answer, QueryReplies::Never),
                         [](const ::testing::TestParamInfo<QueryReplies>& p) {
                           return p.param == QueryReplies::Answer ? std::string("AnsweringTerminal")
                                                                  : std::string("SilentTerminal");
                         });

// ---------------------------------------------------------------------------
// Resource limits, set by prlimit(1) between the harness and the menu.

// The menu's own address space and descriptors while it waits, measured on
// a first run started the same way.
struct Footprint {
  long vm_size_kb = 0;
  int lowest_free_fd = -1;
};

Footprint MeasureFootprint(const fs::path& dir) {
  SessionOptions options;
  options.working_dir = dir;
  auto s = PtySession::Start({"/usr/bin/prlimit", "--", kMenuProgram}, options);
  Footprint f;
  if (!s->WaitFor(MenuWaits)) return f;
  f.vm_size_kb = StatusKb(s->Pid(), "VmSize").value_or(0);
  f.lowest_free_fd = LowestFreeFd(s->Pid());
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  s->WaitExit();
  return f;
}

// One report the menu may give: the start of row 22, and the words on
// stderr after "malkoridan-menu: MKDn.SMD: ".
struct Report {
  std::string row22;
  std::string words;
};

// The report on row 22 (one of `allowed`), the one line on stderr (the
// terminal here, so it stands on row 23) and the end after it: status 1,
// terminal restored.
void ExpectReportOneOf(PtySession& s, const std::string& entry, const std::vector<Report>& allowed) {
  s.Send(entry + "\r");
  ASSERT_EQ(s.WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s.ScreenDump();
  const std::string row = s.RowText(22);
  std::string stderr_row = s.RowText(23);
  stderr_row.erase(stderr_row.find_last_not_of(' ') + 1);
  const std::string said = "malkoridan-menu: MKD" + entry + ".SMD: ";
  bool found = false;
  for (const Report& r : allowed) found = found || (row.starts_with(r.row22) && stderr_row == said + r.words);
  EXPECT_TRUE(found) << "row 22: \"" << row << "\"\nrow 23: \"" << stderr_row << "\"\n" << s.ScreenDump();
  ::testing::Test::RecordProperty("report", row.substr(0, row.find_last_not_of(' ') + 1));
  ExpectTerminalRestored(s);
}

void ExpectReport(PtySession& s, const std::string& entry, const std::string& row22, const std::string& words) {
  ExpectReportOneOf(s, entry, {{row22, words}});
}

// Session 3's sample module with its shared object alone, as version 1:
// the layout the tests below patch in place.
std::vector<std::uint8_t> SampleSharedObjectOnly() {
  std::ifstream in(fs::path(kModuleDir) / "MKD3.SMD", std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ReadModuleHeader(file).code != 0) return {};
  return SharedObjectOnly(file);
}

// Session 3's module with both forms of code, the side module first: the
// menu takes the shared object from it and runs the session to its end.
TEST(HandOffTest, RunsASessionFromAFileWithBothForms) {
  ScratchDir dir{"mkd-rel"};
  InstallModules(Modules::Samples, kModuleDir, dir.Path());
  const std::vector<std::uint8_t> native = SampleSharedObjectOnly();
  ASSERT_FALSE(native.empty()) << "no sample module MKD3.SMD";
  ModuleContents both = ContentsOf(native);
  const std::vector<std::uint8_t> wasm = FakeWasmSideModule();
  both.code.insert(both.code.begin(), ModuleCode{CodeForm::WasmSideModule, 4096, wasm});
  both.format_version = 0;  // the layout that holds both
  const std::vector<std::uint8_t> file = EncodeModule(both);
  ASSERT_EQ(ReadModuleHeader(file).header.format_version, kModuleFormatCodeTable);
  std::ofstream(dir.Path() / "MKD3.SMD", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3\r");
  ASSERT_TRUE(WaitForText(*s, 2, "Session 3: The Three Gates"));
  ASSERT_TRUE(WalkSessionToItsEnd(*s));
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  ExpectTerminalRestored(*s);
}

// Session 3's module, declaring `image_bytes` of loaded code and data: a
// module too big for the room left, without a file that big.
void InstallLargeModule(const fs::path& dir, std::uint32_t image_bytes) {
  std::vector<std::uint8_t> file = SampleSharedObjectOnly();
  ASSERT_EQ(ReadModuleHeader(file).code, 0) << "no sample module MKD3.SMD";
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put32(module_field::kImageSize, image_bytes);
  put32(module_field::kChecksum, ModuleChecksum(file));
  std::ofstream(dir / "MKD3.SMD", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The diagnostic log under a file-size limit of 2 KiB (`ulimit -f 2`), with
// input that makes a log line at each key: the write past the limit stops
// the log, never the menu by SIGXFSZ with the terminal raw, and the end says
// on stderr why the log stopped.
TEST(ResourceLimitTest, AFileSizeLimitStopsTheLogNotTheMenu) {
  ScratchDir dir{"mkd-rel"};
  InstallModules(Modules::Samples, kModuleDir, dir.Path());
  SessionOptions options = OptionsIn(dir);
  const fs::path log = dir.Path() / "menu.log";
  const fs::path err = dir.Path() / "stderr.txt";
  options.extra_env.push_back("MALKORIDAN_LOG=" + log.string());
  auto s = PtySession::Start(
      {"/bin/sh", "-c", "exec /usr/bin/prlimit --fsize=2048 -- \"$0\" 2>\"$1\"", kMenuProgram, err.string()}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  const auto entry_shows = [](char32_t c) {
    return [c](const PtySession& p) { return p.Cell(kEntryRow, kEntryCol).code_point == c; };
  };
  // Each unknown sequence in a read of its own: a line of the log each.
  for (int i = 0; i < 30 && !s->Exited(); ++i) {
    s->Send("\x1b[99;9~1");
    ASSERT_TRUE(s->WaitFor(entry_shows(U'1'))) << i << '\n' << s->ScreenDump();
    s->Send("\x7f");
    ASSERT_TRUE(s->WaitFor(entry_shows(U' '))) << i << '\n' << s->ScreenDump();
  }
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
  EXPECT_LE(fs::file_size(log), 2048u);
  EXPECT_EQ(ReadFile(err), "malkoridan-menu: MALKORIDAN_LOG: " + log.string() +
                               ": the file-size limit (ulimit -f) was reached; the log stopped there\n");
}

// The names of the menu's threads' states: 'S' sleeping, 'R' running, ...
// and whether any is blocked inside an open (a FIFO that waits for a
// writer), from /proc/<pid>/task.
struct ThreadStates {
  int threads = 0;
  int sleeping = 0;
  int in_open = 0;
};

ThreadStates StatesOf(pid_t pid) {
  ThreadStates states;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    ++states.threads;
    if (line[close + 2] == 'S') ++states.sleeping;
    std::ifstream syscall(task.path() / "syscall");
    std::string number;
    syscall >> number;
    if (number == std::to_string(SYS_openat) || number == std::to_string(SYS_open)) ++states.in_open;
  }
  return states;
}

// Waits (the guard timeout at most) until every thread of the menu sleeps
// and none waits inside an open: the menu costs nothing while it waits.
::testing::AssertionResult GoesIdle(PtySession& s) {
  ThreadStates last;
  const auto idle = [&](const PtySession& p) {
    last = StatesOf(p.Pid());
    return last.threads > 0 && last.sleeping == last.threads && last.in_open == 0;
  };
  // The menu writes nothing as it goes idle, so the output is pumped in
  // short rounds and the threads looked at after each.
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (s.WaitFor(idle, std::chrono::milliseconds(20))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << last.threads << " threads, " << last.sleeping << " sleeping, " << last.in_open
                                       << " inside an open";
}

// An ALSA configuration that never ends (/dev/zero) or never comes (a FIFO
// it includes, which waits for a writer): the sound card is given up (at
// once, or after its open's budget) and the menu goes idle again, every
// thread asleep and none left inside the open.
enum class BadAlsaConfiguration { DevZero, IncludesAFifo };

class SoundCardGivenUpTest : public ::testing::TestWithParam<BadAlsaConfiguration> {};

TEST_P(SoundCardGivenUpTest, CostsNothingAfterwards) {
  if (!AlsaBuiltIn()) GTEST_SKIP() << "built without ALSA";
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  if (GetParam() == BadAlsaConfiguration::DevZero) {
    options.extra_env = {"ALSA_CONFIG_PATH=/dev/zero"};
  } else {
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir.Path() / "asound.conf") << "<" << fifo.string() << ">\n";
    options.extra_env = {"ALSA_CONFIG_PATH=" + (dir.Path() / "asound.conf").string()};
  }
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  // Two beeps sound as one tone of half a second, longer than the open's
  // budget: the bell takes the tone over when the sound card is given up.
  ASSERT_TRUE(Rejects(*s, "9"));
  ASSERT_TRUE(Rejects(*s, "9"));
  EXPECT_TRUE(GoesIdle(*s));
  EXPECT_TRUE(s->WaitFor([](const PtySession& p) { return p.BellCount() > 0; })) << "the beep went nowhere";
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

INSTANTIATE_TEST_SUITE_P(Menu, SoundCardGivenUpTest,
                         ::testing::Values(BadAlsaConfiguration::DevZero, BadAlsaConfiguration::IncludesAFifo),
                         [](const ::testing::TestParamInfo<BadAlsaConfiguration>& p) {
                           return p.param == BadAlsaConfiguration::DevZero ? std::string("DevZero")
                                                                           : std::string("IncludesAFifo");
                         });

// The sound card, for real, through ALSA's file plugin: the default PCM
// writes what reaches it into a raw file (48 kHz, 16 bits, one channel).
// The end right after a beep ("9" and Enter rejected, then F2 and Enter)
// waits for the tone and
// plays it out: the file holds all of its 0.2472 s, not the part the
// player's clock had counted when the process ended.
TEST(SoundCardTest, AnEndDuringABeepPlaysTheWholeToneOut) {
  if (!AlsaBuiltIn()) GTEST_SKIP() << "built without ALSA";
  ScratchDir dir{"mkd-rel"};
  const fs::path raw = dir.Path() / "tone.raw";
  const fs::path config = dir.Path() / "asound.conf";
  std::ofstream(config) << "pcm.!default {\n  type file\n  slave { pcm { type null } }\n  file \"" << raw.string()
                        << "\"\n  format raw\n}\n";
  SessionOptions options = OptionsIn(dir);
  options.extra_env = {"ALSA_CONFIG_PATH=" + config.string()};
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  ASSERT_TRUE(Rejects(*s, "9"));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
  EXPECT_EQ(s->BellCount(), 0) << "the sound card was not used";

  std::ifstream in(raw, std::ios::binary);
  std::vector<std::int16_t> samples;
  for (std::int16_t sample; in.read(reinterpret_cast<char*>(&sample), sizeof sample);) samples.push_back(sample);
  const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, samples.end()) << "no tone in " << samples.size() << " samples";
  const long tone_frames = std::distance(first, last.base());
  RecordProperty("tone_frames", std::to_string(tone_frames));
  // 144 ticks of 1193182 / 2048 Hz at 48000 Hz is 11864 frames; the player's
  // wake-up may make it longer, never shorter.
  EXPECT_GE(tone_frames, 11864 - 48) << "the tone was cut short";
  EXPECT_LE(tone_frames, 48000) << "the tone went on";
}

// Typed ahead faster than the menu reads, as a raw multi-line paste gives:
// 2100 times "9" and Enter, then F2 and Enter. Every rejection beeps, so
// the menu takes its keys at the beep's pace (a quarter of a second each
// once 32 tones wait); F2 is recorded when it arrives all the same, and the
// menu ends at its next check point, not after the 2100 entries.
TEST(HostileInputTest, F2BehindAFloodOfEntriesEndsTheMenuAtOnce) {
  ScratchDir dir{"mkd-rel"};
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  std::string flood;
  for (int i = 0; i < 2100; ++i) flood += "9\r";
  flood += std::string(F2Bytes(F2Form::Xterm)) + "\r";
  s->Send(flood);
  ExpectExitKeyEnd(*s);
}

// ---------------------------------------------------------------------------
// Files that are not what they claim.

// Session 3's module with its code's program headers changed, checksum made
// right again: the dynamic loader would map past the end of the object or
// read a dynamic section that is not there, and fault inside itself.
enum class Damage { SegmentPastTheCode, SegmentOf256MB, DynamicOutsideTheFile };

void InstallDamagedModule(const fs::path& dir, Damage damage) {
  std::vector<std::uint8_t> file = SampleSharedObjectOnly();
  const HeaderCheck head = ReadModuleHeader(file);
  ASSERT_EQ(head.code, 0) << "no sample module MKD3.SMD";
  std::uint8_t* code = file.data() + head.header.CodeSections()[0].offset;
  const std::uint64_t code_size = head.header.CodeSections()[0].size;
  Elf64_Ehdr eh;
  std::memcpy(&eh, code, sizeof eh);
  Elf64_Phdr* last_load = nullptr;
  Elf64_Phdr* dynamic = nullptr;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto* ph = reinterpret_cast<Elf64_Phdr*>(code + eh.e_phoff + i * sizeof(Elf64_Phdr));
    if (ph->p_type == PT_LOAD) last_load = ph;
    if (ph->p_type == PT_DYNAMIC) dynamic = ph;
  }
  ASSERT_TRUE(last_load != nullptr && dynamic != nullptr);
  constexpr std::uint64_t k256MiB = std::uint64_t{256} << 20;
  switch (damage) {
    case Damage::SegmentPastTheCode:
      // Moved by whole alignments, so only its place in the file is wrong.
      last_load->p_offset += (code_size / last_load->p_align + 1) * last_load->p_align;
      break;
    case Damage::SegmentOf256MB:
      last_load->p_filesz = k256MiB;
      last_load->p_memsz = k256MiB;
      break;
    case Damage::DynamicOutsideTheFile:
      dynamic->p_offset += k256MiB;
      dynamic->p_vaddr += k256MiB;
      break;
  }
  const std::uint32_t crc = ModuleChecksum(file);
  for (int i = 0; i < 4; ++i) {
    file[module_field::kChecksum + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  std::ofstream(dir / "MKD3.SMD", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// ---------------------------------------------------------------------------
// The loader's refusals that need a real process: resource limits set by
// prlimit(1) between the harness and the menu, a mount namespace without
// /proc, code the dynamic loader itself would fault on, and a chain of real
// hand-offs. Each row checks the report on the screen, the line on stderr
// and the status. The refusals a file alone shows (a socket, a FIFO, texts of
// 4 GB declared in the header, ...) are the loader's unit table
// (ModuleLoaderTest), their words the failure reports' table
// (size_report_log_e2e_test.cpp).

struct Refusal {
  std::string name;
  // Puts the modules into `dir`; the command that starts the menu there.
  std::function<std::vector<std::string>(const fs::path& dir)> setup;
  std::vector<Report> reports;  // what the menu may say, one of them
  std::string entry = "3";
  const char* sanitizer_skip = nullptr;  // why the sanitizer build cannot run it
  bool may_not_start = false;            // skipped where the machine cannot give the setting
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const Report kDoesNotFit{"Error 258 ", "too large for the memory this program may use"};

std::vector<Refusal> Refusals() {
  const auto damaged = [](std::string name, Damage damage) {
    return Refusal{.name = std::move(name),
                   .setup =
                       [damage](const fs::path& dir) {
                         InstallDamagedModule(dir, damage);
                         return std::vector<std::string>{kMenuProgram};
                       },
                   .reports = {{"Error 206  at pgm-ctr: 624 ", "not a session module"}}};
  };
  return {
      // Room for the menu as it runs (its address space while it waits, and
      // 16 MB more, which the address sanitizer's own mappings need in that
      // build) but not for a module that declares 256 MB: 258 (7 would be
      // the texts), never a crash.
      {.name = "SmallAddressSpace",
       .setup =
           [](const fs::path& dir) {
             InstallLargeModule(dir, std::uint32_t{256} << 20);
             const Footprint f = MeasureFootprint(dir);
             EXPECT_GT(f.vm_size_kb, 0);
             ::testing::Test::RecordProperty("vm_size_kb", std::to_string(f.vm_size_kb));
             const long limit_kb = f.vm_size_kb + 16L * 1024;
             return std::vector<std::string>{"/usr/bin/prlimit", "--as=" + std::to_string(limit_kb * 1024), "--",
                                             kMenuProgram};
           },
       .reports = {kDoesNotFit, {"Error 7  at pgm-ctr: 624 ", "not enough memory to load it"}}},
      // Every descriptor the limit allows is in use when the module is
      // opened.
      //
      // UBSan's vptr check reads memory through a pipe at each first look at
      // a type, so a process without a free descriptor cannot run under it
      // (it takes valid objects for broken ones, and suppressions are read
      // too late to help). In the sanitizer build the open's EMFILE is
      // therefore injected by strace(1), at the module's open alone, and the
      // rest of the run is the same.
      {.name = "NoFreeDescriptor",
       .setup =
           [](const fs::path& dir) {
             InstallModules(Modules::Samples, kModuleDir, dir);
             if (kSanitizerBuild) {
               return std::vector<std::string>{"/usr/bin/strace",
                                               "-f",
                                               "-qq",
                                               "-o",
                                               "/dev/null",
                                               "-P",
                                               "MKD3.SMD",
                                               "-e",
                                               "trace=openat",
                                               "-e",
                                               "inject=openat:error=EMFILE",
                                               kMenuProgram};
             }
             const Footprint f = MeasureFootprint(dir);
             EXPECT_GE(f.lowest_free_fd, 3);
             return std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(f.lowest_free_fd), "--",
                                             kMenuProgram};
           },
       .reports = {{"Error 67  at pgm-ctr: 624 ", "cannot be opened: too many files are open"}}},
      // A file-size limit of 4 KiB (`ulimit -f 4`), below the module's code:
      // writing the code into the memory file fails, and the report is the
      // module that does not fit, not a death by SIGXFSZ with the terminal
      // raw.
      {.name = "FileSizeLimit",
       .setup =
           [](const fs::path& dir) {
             InstallModules(Modules::Samples, kModuleDir, dir);
             return std::vector<std::string>{"/usr/bin/prlimit", "--fsize=4096", "--", kMenuProgram};
           },
       .reports = {kDoesNotFit}},
      // No /proc (a mount namespace of the test's own where it is unmounted,
      // as in a bare container): the module's code has no name the dynamic
      // loader can open, a failure of the system (51), not a bad file (206).
      {.name = "NoProc",
       .setup =
           [](const fs::path& dir) {
             InstallModules(Modules::Samples, kModuleDir, dir);
             return std::vector<std::string>{"/usr/bin/unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "/bin/sh",
                                             "-c",
                                             "umount -l /proc && exec \"$0\"",
                                             kMenuProgram};
           },
       .reports = {{"Error 51  at pgm-ctr: 624 ", "/proc is not mounted: the code cannot be loaded"}},
       .sanitizer_skip = "the address sanitizer needs /proc to start",
       .may_not_start = true},
      // Session 3's code with its program headers changed, checksum made
      // right again: the dynamic loader would map past the end of the object
      // or read a dynamic section that is not there, and fault inside itself.
      damaged("SegmentPastTheCode", Damage::SegmentPastTheCode),
      damaged("SegmentOf256MB", Damage::SegmentOf256MB),
      damaged("DynamicOutsideTheFile", Damage::DynamicOutsideTheFile),
      // Session modules that hand off to one another (each a copy of one
      // that hands off to MKD1.SMD) stay loaded, since none returns: the 33rd
      // is refused as a module that does not fit (258), a resource, not a bad
      // file.
      {.name = "AChainOfHandOffs",
       .setup =
           [](const fs::path& dir) {
             fs::copy_file(MKD_NEST_MODULE, dir / "MKD1.SMD");
             return std::vector<std::string>{kMenuProgram};
           },
       .reports = {{"Error 258 ", "32 modules handed off to one another are loaded"}},
       .entry = "1"},
  };
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, ReportsOnTheScreenAndStderrWithStatusOne) {
  const Refusal& r = GetParam();
  if (kSanitizerBuild && r.sanitizer_skip != nullptr) GTEST_SKIP() << r.sanitizer_skip;
  ScratchDir dir{"mkd-rel"};
  const std::vector<std::string> argv = r.setup(dir.Path());
  if (HasFailure()) return;
  auto s = PtySession::Start(argv, OptionsIn(dir));
  if (!s->WaitFor(MenuWaits)) {
    if (r.may_not_start && s->Exited()) GTEST_SKIP() << "not to be had here\n" << s->ScreenDump();
    FAIL() << "the menu never waited\n" << s->ScreenDump();
  }
  ExpectReportOneOf(*s, r.entry, r.reports);
}

INSTANTIATE_TEST_SUITE_P(Menu, RefusalTest, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// A failure to make a thread at the first beep (a process limit of one once
// the menu waits, as an unprivileged user, since root is above the limit):
// the beep falls back to the bell, the entry is rejected as ever and the
// menu goes on to its orderly end, with no "terminate called" over the screen.
TEST(ResourceLimitTest, NoThreadForTheFirstBeepFallsBackAndGoesOn) {
  ScratchDir dir{"mkd-rel"};
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  SessionOptions options = OptionsIn(dir);
  // The limit is set by the menu's own user, who may always lower it.
  const std::string as_nobody =
      ::geteuid() == 0 ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
  std::vector<std::string> argv = {kMenuProgram};
  if (!as_nobody.empty()) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", kMenuProgram};
  }
  auto s = PtySession::Start(argv, options);
  ASSERT_TRUE(WaitForMenu(*s));
  const std::string limit = as_nobody + "/usr/bin/prlimit --pid " + std::to_string(s->Pid()) + " --nproc=1:1";
  ASSERT_EQ(std::system(limit.c_str()), 0) << limit;
  ASSERT_TRUE(Rejects(*s, "9"));
  EXPECT_TRUE(s->WaitFor([](const PtySession& p) { return p.BellCount() > 0; })) << "no bell in the tone's place";
  ASSERT_TRUE(Rejects(*s, "9"));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// ---------------------------------------------------------------------------
// The files the program touches, from a trace of its system calls.
//
// Two runs are traced with strace(1): one that beeps and ends with the exit
// key (the end waits for the tone, so the sound device has been chosen and
// used), and one that hands off to session 3 and ends in the module. Every
// call that names a file is looked at: nothing is created, removed, renamed,
// linked or changed, no program is started, and the only files opened are
// the module file, the memory file the module's code is loaded from
// (/proc/PID/fd/N), what the dynamic loader and the sanitizer runtimes read
// (/etc/ld.so.*, /lib, /usr/lib, /proc/self, /proc/meminfo), the sound
// devices and their configuration, and the terminal. Only the sound devices
// and the terminal may be opened for writing.

struct TracedCall {
  std::string line;
  std::string name;
  std::string path;   // the first string argument, as strace quotes it
  std::string flags;  // the argument after it: an open's flags
};

std::vector<TracedCall> ReadTrace(const fs::path& file) {
  static const std::regex call(R"(^\d+\s+(\w+)\((.*))");
  static const std::regex first_string(R"re("((?:[^"\\]|\\.)*)"(?:\.\.\.)?(?:,\s*([A-Z_|0-9]+))?)re");
  std::vector<TracedCall> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;  // "<... resumed>" halves name nothing new
    TracedCall c{line, m[1].str(), {}, {}};
    const std::string args = m[2].str();
    std::smatch a;
    if (std::regex_search(args, a, first_string)) {
      c.path = a[1].str();
      c.flags = a[2].str();
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

bool StartsWithAny(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

bool SoundPath(std::string_view path) {
  const char* home = std::getenv("HOME");
  const std::string rc = std::string(home != nullptr ? home : "/nonexistent") + "/.asoundrc";
  return StartsWithAny(path, {"/dev/snd/", "/dev/input/", "/dev/aloadC", "/proc/asound/", "/usr/share/alsa/",
                              "/etc/alsa/", "/etc/asound.conf"}) ||
         path == "/dev/snd" || path == "/dev/input" || path == rc || path == rc + ".asoundconf";
}

bool TerminalPath(std::string_view path) { return path == "/dev/tty" || path.starts_with("/dev/pts/"); }

// The memory file a module's code is loaded from, by the process's own id.
bool MemoryFilePath(std::string_view path) {
  static const std::regex memory_file(R"(^/proc/[0-9]+/fd/[0-9]+$)");
  return std::regex_match(path.begin(), path.end(), memory_file);
}

bool ReadOnlyPath(std::string_view path) {
  return path == "MKD3.SMD" || SoundPath(path) || TerminalPath(path) || MemoryFilePath(path) ||
         StartsWithAny(path, {"/proc/self/", "/proc/meminfo", "/etc/ld.so.", "/lib/", "/lib64/", "/usr/lib/",
                              "/usr/lib64/", "/sys/devices/system/cpu/"});
}

// The calls that break the rules, one per line.
std::string Violations(const std::vector<TracedCall>& calls) {
  static const std::regex changes_names(
      "^(creat|mkdir|mkdirat|rmdir|unlink|unlinkat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|"
      "truncate|chmod|fchmodat|chown|lchown|fchownat|mknod|mknodat|utime|utimes|utimensat|futimesat|setxattr|"
      "lsetxattr|removexattr|lremovexattr|mount|umount2|chroot|pivot_root)$");
  std::string wrong;
  int execs = 0;
  for (const TracedCall& c : calls) {
    if (std::regex_match(c.name, changes_names)) {
      wrong += "changes a name: " + c.line + "\n";
    } else if (c.name == "execve" || c.name == "execveat") {
      // strace's own start of the menu is the one allowed.
      if (c.path != kMenuProgram || ++execs > 1) wrong += "starts a program: " + c.line + "\n";
    } else if (c.name == "open" || c.name == "openat" || c.name == "openat2" || c.name == "creat") {
      const bool writes = c.name == "creat" ||
                          std::regex_search(c.flags, std::regex("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|O_TMPFILE"));
      if (writes ? !(SoundPath(c.path) || TerminalPath(c.path)) : !ReadOnlyPath(c.path)) {
        wrong += std::string(writes ? "opens for writing: " : "opens: ") + c.line + "\n";
      }
    }
  }
  return wrong;
}

enum class TracedRun { BeepThenExitKey, HandOff };

class SystemCallTest : public ::testing::TestWithParam<TracedRun> {};

TEST_P(SystemCallTest, OpensOnlyTheTerminalTheSoundDeviceAndTheModule) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: tools/install-deps.sh installs it";
  ScratchDir dir{"mkd-rel"};
  ScratchDir trace_dir{"mkd-rel"};
  InstallModules(Modules::Samples, kModuleDir, dir.Path());
  const fs::path trace = trace_dir.Path() / "trace";
  SessionOptions options = OptionsIn(dir);
  auto s = PtySession::Start({"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=%file,memfd_create",
                              "-e", "signal=none", kMenuProgram},
                             options);
  if (!s->WaitFor(MenuWaits)) {
    if (s->ScreenDump().find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "this machine does not let a process be traced\n" << s->ScreenDump();
    }
    FAIL() << "the menu never waited under strace\n" << s->ScreenDump();
  }
  if (GetParam() == TracedRun::BeepThenExitKey) {
    ASSERT_TRUE(Rejects(*s, "9"));
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
  } else {
    s->Send("3\r");
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
      return p.RowText(2).find("Session 3: The Three Gates") != std::string::npos;
    })) << s->ScreenDump();
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
  }
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();

  const std::vector<TracedCall> calls = ReadTrace(trace);
  ASSERT_FALSE(calls.empty()) << "no trace in " << trace;
  const auto any = [&](const std::function<bool(const TracedCall&)>& test) {
    return std::any_of(calls.begin(), calls.end(), test);
  };
  EXPECT_EQ(Violations(calls), "");
  EXPECT_TRUE(any([](const TracedCall& c) { return c.name == "execve"; })) << "the trace missed the start";
  RecordProperty("traced_calls", std::to_string(calls.size()));
  if (GetParam() == TracedRun::BeepThenExitKey) {
    // Some sound: a device or its configuration was looked at, or the
    // terminal's bell rang in its place.
    EXPECT_TRUE(s->BellCount() > 0 || any([](const TracedCall& c) { return SoundPath(c.path); }))
        << "the beep went nowhere";
  } else {
    EXPECT_TRUE(any([](const TracedCall& c) { return c.path == "MKD3.SMD"; })) << "the module file was not opened";
    EXPECT_TRUE(any([](const TracedCall& c) { return c.name == "memfd_create"; }))
        << "the module's code was not loaded from memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Menu, SystemCallTest, ::testing::Values(TracedRun::BeepThenExitKey, TracedRun::HandOff),
                         [](const ::testing::TestParamInfo<TracedRun>& p) {
                           return p.param == TracedRun::HandOff ? std::string("HandOff")
                                                                : std::string("BeepThenExitKey");
                         });

// ---------------------------------------------------------------------------
// The terminal taken whatever the descriptors are, and the refusals to start.

// One line on stderr naming the program, as every refusal gives.
void ExpectOneRefusalLine(const std::string& err, std::string_view says) {
  EXPECT_TRUE(err.starts_with("malkoridan-menu: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(says), std::string::npos) << err;
}

// Nothing the menu paints shows: every row is blank.
bool NothingPainted(const PtySession& s) {
  for (int row = 1; row <= s.Rows(); ++row) {
    if (s.RowText(row).find_first_not_of(' ') != std::string::npos) return false;
  }
  return true;
}

TEST(TerminalAcquisitionTest, DumbTerminalIsRefusedWithOneLine) {
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  options.term = "dumb";
  const fs::path err = dir.Path() / "err";
  auto s = PtySession::Start({"/bin/sh", "-c", "\"$0\" 2>\"$1\"", kMenuProgram, err.string()}, options);
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();
  ExpectOneRefusalLine(ReadFile(err), "TERM=dumb");
  EXPECT_TRUE(NothingPainted(*s)) << s->ScreenDump();
  ExpectTerminalRestored(*s);
}

// setsid: no controlling terminal, and standard input and output lead to no
// terminal either. Nothing goes into the file, one line says why.
TEST(TerminalAcquisitionTest, NoTerminalAtAllIsRefusedWithOneLine) {
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  const fs::path out = dir.Path() / "out";
  const fs::path err = dir.Path() / "err";
  auto s = PtySession::Start(
      {"/bin/sh", "-c", "setsid -w \"$0\" </dev/null >\"$1\" 2>\"$2\"", kMenuProgram, out.string(), err.string()},
      options);
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();
  EXPECT_EQ(ReadFile(out), "") << "painted into the file";
  ExpectOneRefusalLine(ReadFile(err), "no terminal");
  ExpectTerminalRestored(*s);
}

// The screen goes to the terminal, not into the file standard output names
// (the end by the exit key through a redirection is in EndTest); a closed
// standard input and a missing TERM start the menu as well.
TEST(TerminalAcquisitionTest, RedirectedClosedOrUnsetStartsOnTheTerminal) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"stdout to a file", "\"$0\" >\"$1\""},
      {"stdin closed", "\"$0\" <&-"},
      {"stdin, stdout and stderr closed", "\"$0\" <&- >&- 2>&-"},
      {"TERM unset", "env -u TERM \"$0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir{"mkd-rel"};
    SessionOptions options = OptionsIn(dir);
    const fs::path out = dir.Path() / "out";
    auto s = PtySession::Start({"/bin/sh", "-c", c.script, kMenuProgram, out.string()}, options);
    ASSERT_TRUE(WaitForMenu(*s));
    ASSERT_TRUE(Synced(*s, kEntryCol));
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
    ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
    ExpectTerminalRestored(*s);
    EXPECT_EQ(ReadFile(out), "");
  }
}

// Whether this machine lets the test bind a device over /dev/tty in a mount
// namespace of its own (root, and unshare(2) permitted).
bool MountNamespaceWithBindAllowed() {
  return std::system(
             "/usr/bin/unshare --mount --propagation private /bin/sh -c "
             "'mount --bind /dev/null /dev/tty' >/dev/null 2>&1") == 0;
}

// A /dev/tty that opens but is not a terminal (another device bound over it
// in a mount namespace): the menu shows its screen on the terminal standard
// input and output lead to, and ends in order by the exit key; with no
// terminal there either, one line says so. On /dev/zero the key reader would
// spin on endless zero bytes; on /dev/null the screen would vanish.
TEST(TerminalAcquisitionTest, ADevTtyThatIsNoTerminalIsPassedOver) {
  if (!MountNamespaceWithBindAllowed()) GTEST_SKIP() << "this machine does not let a test bind over /dev/tty";
  struct Case {
    const char* name;
    const char* script;  // "$0" the menu, "$1" the file stderr goes to
    bool starts;         // false: refused with one line
  };
  const Case cases[] = {
      {"/dev/zero", "mount --bind /dev/zero /dev/tty && exec \"$0\" 2>\"$1\"", true},
      {"/dev/null", "mount --bind /dev/null /dev/tty && exec \"$0\" 2>\"$1\"", true},
      {"/dev/null, and no terminal on stdin or stdout",
       "mount --bind /dev/null /dev/tty && exec \"$0\" </dev/null >/dev/null 2>\"$1\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir{"mkd-rel"};
    const fs::path err = dir.Path() / "err";
    auto s = PtySession::Start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", c.script,
                                kMenuProgram, err.string()},
                               OptionsIn(dir));
    if (!c.starts) {
      ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();
      ExpectOneRefusalLine(ReadFile(err), "no terminal");
      ExpectTerminalRestored(*s);
      continue;
    }
    ASSERT_TRUE(WaitForMenu(*s)) << ReadFile(err);
    ASSERT_TRUE(Synced(*s, kEntryCol));
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
    ExpectExitKeyEnd(*s);
    EXPECT_EQ(ReadFile(err), "");
  }
}

// The key reader's thread cannot be made (as under a small RLIMIT_NPROC or
// RLIMIT_AS, injected here by strace(1) at every thread creation): the
// terminal is given back, one line says why, the status is 1.
TEST(TerminalAcquisitionTest, NoThreadAtTheStartIsRefusedWithOneLine) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: tools/install-deps.sh installs it";
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  // The leak checker cannot run under a tracer.
  options.extra_env = {AddedOptions("ASAN_OPTIONS", "detect_leaks=0")};
  const fs::path err = dir.Path() / "err";
  auto s =
      PtySession::Start({"/bin/sh", "-c",
                         ("/usr/bin/strace -f -qq -o /dev/null -e trace=clone,clone3 -e inject=clone3:error=EAGAIN "
                          "-e inject=clone:error=EAGAIN \"$0\" 2>\"$1\""),
                         kMenuProgram, err.string()},
                        options);
  const ExitStatus status = s->WaitExit();
  const std::string said = ReadFile(err);
  if (said.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "this machine does not let a process be traced";
  }
  ASSERT_EQ(status, (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << said << s->ScreenDump();
  ExpectOneRefusalLine(said, "cannot start the key reader");
  ExpectTerminalRestored(*s);
}

// ---------------------------------------------------------------------------
// A terminal that takes no output (XOFF, tcflow(TCOOFF)): no end waits on it.
// The line modes come back at once; the bytes the terminal never took are
// given up.

TEST(StoppedOutputTest, EveryEndIsPromptAndGivesTheLineModesBack) {
  struct Case {
    const char* name;
    int signal_number;  // 0: the exit key
  };
  const Case cases[] = {{"ExitKey", 0},     {"Sigterm", SIGTERM}, {"Sighup", SIGHUP},
                        {"Sigint", SIGINT}, {"Sigquit", SIGQUIT}, {"Sigtstp then Sigterm", SIGTSTP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir{"mkd-rel"};
    SessionOptions options = OptionsIn(dir);
    auto s = PtySession::Start({"/usr/bin/prlimit", "--core=0", "--", kMenuProgram}, options);
    ASSERT_TRUE(WaitForMenu(*s));
    s->StopOutput(true);
    s->Send("9\r");  // a beep and a rejection: frames and a bell the terminal does not take
    const auto before = std::chrono::steady_clock::now();
    if (c.signal_number == 0) {
      s->SendF2(F2Form::Xterm);
      s->Send("\r");
    } else {
      ASSERT_EQ(kill(s->Pid(), c.signal_number), 0);
      // The stop is discarded (the menu leads its own session) and the menu
      // takes its terminal back; then it is ended.
      if (c.signal_number == SIGTSTP) {
        ASSERT_EQ(kill(s->Pid(), SIGTERM), 0);
      }
    }
    const ExitStatus status = s->WaitExit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - before;
    s->StopOutput(false);
    if (c.signal_number == 0) {
      EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::Exited, 0, 0}));
    } else {
      const int ended_by = c.signal_number == SIGTSTP ? SIGTERM : c.signal_number;
      EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::Signalled, -1, ended_by}));
    }
    // The tone (0.25 s), the wait for output (1 s), the give-back's bound.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(LineModesAsBefore(*s));
  }
}

// An output stall long enough for the backlog to reach its bound: XOFF, a
// storm of resizes between 24 and 25 rows with a key in the middle and one
// at the end, then XON. With no further key the screen comes back whole,
// in the 25 rows it has, with both keys in the entry: the last whole
// repaint took the place of the ones still waiting, and the frames that
// found no room were painted again at once. F2 Enter then ends at once.
TEST(StoppedOutputTest, AResizeStormBehindAStalledTerminalEndsInTheWholeScreen) {
  ScratchDir dir{"mkd-rel"};
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  const Picture menu = Snapshot(*s);
  s->StopOutput(true);
  for (int i = 1; i <= 1500; ++i) {
    s->Resize(i % 2 == 0 ? 25 : 24, 80);
    if (i == 750) s->Send("5");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one repaint each, as far as the menu keeps up
  }
  s->Send("6");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s->StopOutput(false);
  EXPECT_TRUE(s->WaitFor([&](const PtySession& p) {
    return CellsDiffering(p, menu, 25, 80) == 2 && p.Text(kEntryRow, kEntryCol, 2) == "56" && AtEntry(p, kEntryCol + 2);
  })) << CellsDiffering(*s, menu, 25, 80)
      << " cells differ\n"
      << s->ScreenDump();
  const auto before = std::chrono::steady_clock::now();
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

// ---------------------------------------------------------------------------
// Stops and continues.

// The menu leads its own session, so its process group is orphaned and the
// kernel discards a stop: the menu takes raw mode and the screen back at
// once. The resize after the stop proves the stop was handled (signals are
// taken in order); the screen comes back whole, and F2 Enter still ends it.
TEST(StopTest, AStopThatDoesNotHappenTakesTheTerminalBack) {
  ScratchDir dir{"mkd-rel"};
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3");
  ASSERT_TRUE(Synced(*s, kEntryCol + 1));
  const Picture menu = Snapshot(*s);
  // A mark on the screen that only a repaint takes away: the repaint comes
  // after the stop's handler has returned (it blocks SIGWINCH, sent after
  // SIGTSTP), so the line modes are read only once the stop is over.
  s->WriteAsAnotherProgram("\x1b[1;1H#");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Text(1, 1, 1) == "#"; })) << s->ScreenDump();
  ASSERT_EQ(kill(s->Pid(), SIGTSTP), 0);
  s->Resize(30, 100);
  ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
    return p.Cell(30, 100).bg == VgaColour(0) && CellsDiffering(p, menu, 25, 80) == 0 && AtEntry(p, kEntryCol + 1);
  })) << s->ScreenDump();
  const termios now = s->TermiosNow();
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the menu runs on in the shell's line mode";
  ASSERT_TRUE(Synced(*s, kEntryCol + 1));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// `kill %1` on a stopped menu: the shell sends SIGTERM and SIGCONT together
// to a job in the background. It ends by SIGTERM, without taking the
// terminal from the shell (which would stop it again for output), and the
// terminal keeps the shell's modes.
TEST(StopTest, KillingAStoppedJobEndsItAndLeavesTheShellsTerminal) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ScratchDir dir{"mkd-rel"};
    SessionOptions options = OptionsIn(dir);
    options.job_control = JobControl::Shell;
    auto s = PtySession::Start({kMenuProgram}, options);
    ASSERT_TRUE(WaitForMenu(*s));
    ASSERT_EQ(kill(s->Pid(), SIGTSTP), 0);
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
    ASSERT_EQ(kill(s->Pid(), SIGTERM), 0);
    ASSERT_EQ(kill(s->Pid(), SIGCONT), 0);
    ASSERT_EQ(s->WaitExit(std::chrono::seconds(10)), (ExitStatus{ExitStatus::Kind::Signalled, -1, SIGTERM}))
        << s->ScreenDump();
    EXPECT_TRUE(LineModesAsBefore(*s));
  }
}

// A storm of SIGCONT, as fast as kill() goes, neither hides the keys nor
// holds the end back: F2 Enter ends the menu while it goes on.
TEST(StopTest, AContinueStormDoesNotHoldTheExitKeyBack) {
  ScratchDir dir{"mkd-rel"};
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  const pid_t menu = s->Pid();
  std::atomic<bool> calm{false};
  std::thread storm([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!calm.load() && std::chrono::steady_clock::now() < until) {
      if (kill(menu, SIGCONT) != 0) break;
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  const ExitStatus status = s->WaitExit(std::chrono::seconds(8));
  const bool storm_still_on = !calm.exchange(true);
  storm.join();
  EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  EXPECT_TRUE(storm_still_on);
  ExpectTerminalRestored(*s);
}

// A stop where the process has no descriptor to watch for it with: none to
// be had (RLIMIT_NOFILE 4 with only 0 to 2 inherited), or a module that
// closed them all and put a file of its own on every number. The stop's
// handler takes it as before: the shell gets its line modes back, and `fg`
// brings the screen and raw mode back.
TEST(StopTest, AStopWithoutTheWatchersDescriptorStopsAndComesBack) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* hostile;  // installed as session 3 and started, or null
  };
  const Case cases[] = {
      {"four descriptors",
       {"/bin/bash", "-c",
        "i=3; while [ $i -lt 256 ]; do eval \"exec $i>&-\"; i=$((i + 1)); done; "
        "exec /usr/bin/prlimit --nofile=4 -- \"$0\"",
        kMenuProgram},
       nullptr},
      {"a module took the descriptors", {kMenuProgram}, "TAKE_DESCRIPTORS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (kSanitizerBuild && c.hostile == nullptr) {
      // UBSan's checks need a descriptor of their own (see the refusals'
      // table); the module's case still runs.
      RecordProperty("skipped", std::string(c.name) + ": UBSan needs a descriptor of its own");
      continue;
    }
    ScratchDir dir{"mkd-rel"};
    if (c.hostile != nullptr) InstallHostile(c.hostile, dir.Path());
    SessionOptions options = OptionsIn(dir);
    options.job_control = JobControl::Shell;
    auto s = PtySession::Start(c.argv, options);
    ASSERT_TRUE(WaitForMenu(*s));
    const auto module_waits = [](const PtySession& p) { return p.RowText(21).starts_with("hostile moved"); };
    if (c.hostile != nullptr) {
      s->Send("3\r");
      ASSERT_TRUE(s->WaitFor(module_waits)) << s->ScreenDump();
    }
    // Twice: a watcher still waiting on the file it was given when a module
    // closed its number takes the first stop.
    for (int stop = 1; stop <= 2; ++stop) {
      SCOPED_TRACE("stop " + std::to_string(stop));
      ASSERT_EQ(kill(s->Pid(), SIGTSTP), 0);
      ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
      EXPECT_TRUE(SameLineModes(s->TermiosBefore(), s->TermiosNow()))
          << DescribeLineModeDifference(s->TermiosBefore(), s->TermiosNow());
      s->Continue();
      ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
        return (c.hostile != nullptr ? module_waits(p) : MenuWaits(p)) &&
               (p.TermiosNow().c_lflag & (ICANON | ECHO)) == 0;
      })) << s->ScreenDump();
    }
    if (c.hostile != nullptr) {
      s->Send("ok\r");
    } else {
      s->SendF2(F2Form::Xterm);
      s->Send("\r");
    }
    ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
    ExpectTerminalRestored(*s);
  }
}

// RLIMIT_NOFILE 4, with only descriptors 0 to 2 inherited (whatever else
// the test runner passed down is closed first): no room for a wake-up pipe
// beside the terminal, and a resize still repaints at once, without a key.
TEST(ResizeTest, RepaintsAtOnceWithFourDescriptors) {
  if (kSanitizerBuild) GTEST_SKIP() << "UBSan's checks need a descriptor of their own (see the refusals' table)";
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  auto s = PtySession::Start({"/bin/bash", "-c",
                              "i=3; while [ $i -lt 256 ]; do eval \"exec $i>&-\"; i=$((i + 1)); done; "
                              "exec /usr/bin/prlimit --nofile=4 -- \"$0\"",
                              kMenuProgram},
                             options);
  ASSERT_TRUE(WaitForMenu(*s));
  // Smaller than the screen: the menu hides the cursor, which is now
  // outside (the emulator alone would leave it shown).
  s->Resize(12, 40);
  EXPECT_TRUE(s->WaitFor([](const PtySession& p) { return !p.CursorVisible(); }, std::chrono::seconds(5)))
      << s->ScreenDump();
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
}

// A module's call with a value out of range: the screen's report is the
// PC's, the words on stderr and in the log name the module, the call and
// the value; the log has the hand-off before it.
TEST(HostileModuleTest, AnOutOfRangeCallIsNamedOnStderrAndInTheLog) {
  ScratchDir dir{"mkd-rel"};
  InstallHostile("BAD_CALL", dir.Path());
  SessionOptions options = OptionsIn(dir);
  const fs::path log = dir.Path() / "menu.log";
  options.extra_env = {"MALKORIDAN_LOG=" + log.string()};
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  const std::string words = "MoveCursor(1, 81): column out of range 1..80";
  ExpectReport(*s, "3", "Error 5  at pgm-ctr: 0 ", words);
  EXPECT_EQ(s->Text(21, 1, 7), "hostile") << "what the module wrote stays";
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("refused call: MKD3.SMD: " + words), std::string::npos) << text;
  // The hand-off before it: the file, as which session, its size and code,
  // the time to its entry point.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(hand-off: MKD3\.SMD \(session 3, step 624\): [0-9]+ bytes, )"
                                                 R"([0-9]+ bytes of x86-64 shared object code, 3 texts; )"
                                                 R"(entry point in [0-9]+\.[0-9] ms)")))
      << text;
}

// A module that faults: the screen shows what it wrote before the fault,
// one line on stderr names it, the signal and the offset in its code, which
// addr2line turns into its function; the status is the signal's. Also for
// a stack overflow on a thread the module started, whose handler runs on
// the signal stack the program gives every thread (without it, the kernel
// ended the process at once: no give-back, no line).
TEST(HostileModuleTest, AFaultIsNamedWithTheOffsetInTheModulesCode) {
  if (kSanitizerBuild) GTEST_SKIP() << "the address sanitizer reports the fault itself";
  struct Case {
    const char* behaviour;
    const char* function;
    // The screen is brought up to date only for a fault on the program
    // thread: another thread's fault leaves the program thread where it was.
    bool output_shown;
  };
  for (const Case c : {Case{"FAULT", "WriteThroughNull", true}, Case{"THREAD_STACK_OVERFLOW", "Deeper", false}}) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir dir{"mkd-rel"};
    InstallHostile(c.behaviour, dir.Path());
    auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
    ASSERT_TRUE(WaitForMenu(*s));
    s->Send("3\r");
    EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Signalled, -1, SIGSEGV})) << s->ScreenDump();
    const std::string screen = s->ScreenDump();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        screen, m, std::regex(R"(malkoridan-menu: MKD3\.SMD: SIGSEGV at offset (0x[0-9a-f]+) of its code)")))
        << screen;
    const fs::path code = fs::path(kHostileModuleDir) / ("session-code/HOSTILE_" + std::string(c.behaviour) + ".so");
    const std::string command =
        "addr2line -f -C -e '" + code.string() + "' " + m[1].str() + " > '" + (dir.Path() / "where.txt").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_NE(ReadFile(dir.Path() / "where.txt").find(c.function), std::string::npos)
        << ReadFile(dir.Path() / "where.txt");
    // What the module wrote before it faulted is on the screen.
    if (c.output_shown) {
      EXPECT_EQ(s->Text(21, 1, 7), "hostile") << screen;
    }
    ExpectTerminalRestored(*s);
  }
}

// A call from a thread the module started changes nothing, and the log
// says which call was refused.
TEST(HostileModuleTest, ACallFromAnotherThreadIsRefusedAndLogged) {
  ScratchDir dir{"mkd-rel"};
  InstallHostile("THREAD_CALL", dir.Path());
  SessionOptions options = OptionsIn(dir);
  const fs::path log = dir.Path() / "menu.log";
  options.extra_env = {"MALKORIDAN_LOG=" + log.string()};
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3\r");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Text(21, 1, 7) == "hostile"; })) << s->ScreenDump();
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  EXPECT_EQ(s->ScreenDump().find("from a thread"), std::string::npos) << s->ScreenDump();
  const std::string text = ReadFile(log);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(refused call: PutText from thread [0-9]+ of process [0-9]+, )"
                                                 R"(not the program thread: it changed nothing)")))
      << text;
}

// The guide's debugger recipe: gdb runs the menu, a module faults, and the
// backtrace names the module's function (gdb reads the module's code by the
// name it was loaded under; under /proc/self that was gdb's own pipe, and it
// waited for good).
TEST(HostileModuleTest, GdbBacktraceNamesTheModulesFunction) {
  if (kSanitizerBuild) GTEST_SKIP() << "the address sanitizer reports the fault itself";
  ScratchDir dir{"mkd-rel"};
  InstallHostile("FAULT", dir.Path());
  const fs::path out = dir.Path() / "gdb.txt";
  const std::string script =
      "exec gdb -nx -batch -ex 'handle SIGURG nostop noprint pass' -ex run -ex bt --args \"$0\" >\"$1\" 2>&1";
  auto s = PtySession::Start({"/bin/sh", "-c", script, kMenuProgram, out.string()}, OptionsIn(dir));
  ASSERT_TRUE(s->WaitFor(MenuWaits, std::chrono::seconds(60))) << s->ScreenDump() << ReadFile(out);
  s->Send("3\r");
  s->WaitExit(std::chrono::seconds(60));
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(#[0-9]+ .*\(anonymous namespace\)::WriteThroughNull)"))) << text;
}

// A module forks while its beep sounds, and the child's session returns:
// the child's end waits for no tone (its parent's thread plays it) and
// leaves the terminal to the parent, which goes on.
TEST(HostileModuleTest, AForkedChildsEndWaitsForNothing) {
  ScratchDir dir{"mkd-rel"};
  InstallHostile("FORK", dir.Path());
  auto s = PtySession::Start({kMenuProgram}, OptionsIn(dir));
  ASSERT_TRUE(WaitForMenu(*s));
  s->Send("3\r");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
    const std::string text = p.ScreenDump();
    return text.find("child ended 0") != std::string::npos || text.find("child hung") != std::string::npos;
  })) << s->ScreenDump();
  EXPECT_NE(s->ScreenDump().find("child ended 0"), std::string::npos) << s->ScreenDump();
  EXPECT_EQ(s->TermiosNow().c_lflag & (ICANON | ECHO), 0u) << "the child gave the parent's terminal back";
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  ExpectTerminalRestored(*s);
}

// ---------------------------------------------------------------------------
// Signals in the windows, repeated: the menu on a pty of its own, without
// the emulator, so that a few hundred runs take a second or two.

struct ProbeRun {
  termios before{};
  termios after{};
  int wait_status = 0;
  bool painted = false;
  bool cursor_shown_last = false;  // the last cursor sequence written showed it
  std::string left_for_shell;      // bytes left in the terminal's input after the end
};

// When a probe acts: at once, when the start-up query has come (and then it
// answers the query itself, or not), or once the key line is painted.
enum class ActAt { Start, Query, Paint };
// Who the menu's parent is: nobody in its session (it leads a session of its
// own, so the kernel discards stop signals), or a small job-control shell
// that leads the session and runs the menu as its foreground job (stops are
// real; the shell leaves the terminal to the job, stopped or not).
enum class ProbeParent { None, JobShell };

// Whether `pid` is stopped now (its state in /proc is T).
bool StoppedNow(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return false;
  const std::string stat(buffer, static_cast<std::size_t>(n));
  const std::size_t after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T';
}

// The pty a probe runs the menu on: the test's end, and the menu's.
struct ProbeTerminal {
  int master = -1;
  int slave = -1;
};

// Starts the menu on a fresh pty and calls `act` with its pid and the pty at
// `at`, answering the start-up query unless `act` is called
// for it; then waits for the menu's end, reading all it writes.
ProbeRun Probe(ActAt at, const std::function<void(pid_t, const ProbeTerminal&)>& act,
               ProbeParent parent = ProbeParent::None) {
  ProbeRun run;
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) return run;
  PtyChildOptions options;
  options.keep_slave = true;
  options.in_child = [&](const PtyExecPlan& plan, int exec_error_fd) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    close(report[0]);
    if (parent == ProbeParent::JobShell) RunJobShell(plan, exec_error_fd, {report[1], -1, false, false});
    PtyExec(plan, exec_error_fd);
  };
  const auto menu = PtyChild::Start({kMenuProgram}, options);
  const int master = menu->MasterFd();
  const int slave = menu->SlaveFd();
  const pid_t child = menu->Pid();
  run.before = menu->LineModesAtStart();
  close(report[1]);
  pid_t pid = child;
  ShellMessage shell{};
  if (parent == ProbeParent::JobShell && ReadShellMessage(report[0], shell) && shell.kind == kShellStarted) {
    pid = shell.value;
  }
  const int pidfd = menu->PidFd();
  std::string output;
  bool answered = false;
  const ProbeTerminal terminal{master, slave};
  bool acted = at == ActAt::Start;
  if (acted) act(pid, terminal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      kill(child, SIGKILL);
      break;
    }
    poll(fds, 2, 100);
    if ((fds[0].revents & POLLIN) != 0) {
      char buffer[65536];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answered && output.find("\x1b[6n") != std::string::npos) {
      answered = true;
      if (at == ActAt::Query) {
        acted = true;
        act(pid, terminal);
      } else {
        answered = write(master, "\x1b[1;1R\x1b[?62c", 13) == 13;
      }
    }
    if (!acted && output.find("EXIT") != std::string::npos) {
      run.painted = true;
      acted = true;
      act(pid, terminal);
    }
    if ((fds[1].revents & POLLIN) != 0 && (fds[0].revents & POLLIN) == 0) break;
  }
  menu->Kill();  // reaps it: it has ended, or the deadline passed
  run.wait_status = menu->WaitStatus().value_or(-1);
  if (parent == ProbeParent::JobShell) {
    run.wait_status = -1;
    while (ReadShellMessage(report[0], shell)) {
      if (shell.kind == kShellEnded) run.wait_status = shell.value;
    }
  }
  close(report[0]);
  tcgetattr(slave, &run.after);
  termios drain = run.after;
  cfmakeraw(&drain);
  drain.c_cc[VMIN] = 0;
  drain.c_cc[VTIME] = 0;
  tcsetattr(slave, TCSANOW, &drain);
  char left[256];
  for (ssize_t n = read(slave, left, sizeof left); n > 0; n = read(slave, left, sizeof left)) {
    run.left_for_shell.append(left, static_cast<std::size_t>(n));
  }
  const std::size_t shown = output.rfind("\x1b[?25h");
  const std::size_t hidden = output.rfind("\x1b[?25l");
  run.cursor_shown_last = shown != std::string::npos && (hidden == std::string::npos || shown > hidden);
  return run;
}

int ProbeRounds(int rounds) { return kSanitizerBuild ? rounds / 4 : rounds; }

void SpinFor(std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A second ending signal 0 to 150 us after the first, while the first one's
// give-back is under way: the terminal is given back all the same.
TEST(SignalWindowTest, ASecondEndingSignalDuringTheGiveBack) {
  int raw_left = 0;
  int hidden_left = 0;
  int rounds = 0;
  for (int i = 0; i < ProbeRounds(300); ++i) {
    const int second = i % 3 == 0 ? SIGHUP : i % 3 == 1 ? SIGTERM : SIGTSTP;
    const ProbeRun run = Probe(ActAt::Paint, [&](pid_t pid, const ProbeTerminal&) {
      kill(pid, SIGTERM);
      SpinFor(std::chrono::microseconds(i % 151));
      kill(pid, second);
      if (second == SIGTSTP) kill(pid, SIGCONT);  // a stop it is not in a position to discard
    });
    if (!run.painted) continue;
    ++rounds;
    if (!SameLineModes(run.before, run.after)) ++raw_left;
    if (!run.cursor_shown_last) ++hidden_left;
    EXPECT_TRUE(WIFSIGNALED(run.wait_status)) << "status " << run.wait_status;
  }
  RecordProperty("rounds", std::to_string(rounds));
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(raw_left, 0) << "of " << rounds;
  EXPECT_EQ(hidden_left, 0) << "of " << rounds;
}

// SIGTERM and SIGCONT together, in the foreground (as `kill -TERM` and
// `kill -CONT` in a row): the end is by SIGTERM with the terminal given back.
TEST(SignalWindowTest, TerminateAndContinueTogether) {
  int raw_left = 0;
  int hidden_left = 0;
  int rounds = 0;
  for (int i = 0; i < ProbeRounds(100); ++i) {
    const ProbeRun run = Probe(ActAt::Paint, [](pid_t pid, const ProbeTerminal&) {
      kill(pid, SIGTERM);
      kill(pid, SIGCONT);
    });
    if (!run.painted) continue;
    ++rounds;
    if (!SameLineModes(run.before, run.after)) ++raw_left;
    if (!run.cursor_shown_last) ++hidden_left;
    EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
  }
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(raw_left, 0) << "of " << rounds;
  EXPECT_EQ(hidden_left, 0) << "of " << rounds;
}

// SIGTERM 0 to 5 ms after the start, before and while the terminal is
// taken: whenever it lands, the line modes are the ones found.
TEST(SignalWindowTest, AnEndingSignalRightAfterTheStart) {
  int raw_left = 0;
  const int rounds = ProbeRounds(300);
  for (int i = 0; i < rounds; ++i) {
    const ProbeRun run = Probe(ActAt::Start, [&](pid_t pid, const ProbeTerminal&) {
      std::this_thread::sleep_for(std::chrono::microseconds((i * 17) % 5000));
      kill(pid, SIGTERM);
    });
    if (!SameLineModes(run.before, run.after)) ++raw_left;
  }
  EXPECT_EQ(raw_left, 0) << "of " << rounds;
}

// What `pid` has read so far, all its threads (rchar in /proc/PID/io);
// nothing once it has gone.
std::optional<std::uint64_t> BytesReadBy(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/io";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  const char* at = std::strstr(buffer, "rchar: ");
  if (at == nullptr) return std::nullopt;
  return std::strtoull(at + 7, nullptr, 10);
}

// Raw mode in the terminal's line modes now.
bool RawNow(int slave) {
  termios now{};
  return tcgetattr(slave, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
}

// A continue next to the end, which sets raw mode again on the key thread
// (its resume notice) or in the continue's handler: the end's give-back
// waits for that, or keeps it from starting, so the line modes given back
// stay. A continue 30 to 130 us before SIGTERM, and one 0 to 400 us after
// F2 Enter (the orderly end); and under a job-control shell a stop 0 to
// 400 us after F2 Enter, then `fg` once it has stopped (the stop's give-back
// and the continue's raw mode against the end's give-back).
TEST(SignalWindowTest, AContinueNextToTheEndLeavesNoRawMode) {
  struct Case {
    const char* name;
    int rounds;
    std::function<void(pid_t, const ProbeTerminal&, int round)> act;
    int exit_code;  // -1: ends by SIGTERM
    ProbeParent parent = ProbeParent::None;
  };
  const Case cases[] = {
      {"continue, then SIGTERM", 300,
       [](pid_t pid, const ProbeTerminal&, int round) {
         kill(pid, SIGCONT);
         SpinFor(std::chrono::microseconds(30 + round % 101));
         kill(pid, SIGTERM);
       },
       -1},
      {"F2 Enter, then a continue", 300,
       [](pid_t pid, const ProbeTerminal& t, int round) {
         if (write(t.master, "\x1bOQ\r", 4) != 4) return;
         SpinFor(std::chrono::microseconds(round * 4 % 401));
         kill(pid, SIGCONT);
       },
       0},
      {"F2 Enter, then a stop, then fg", 300,
       [](pid_t pid, const ProbeTerminal& t, int round) {
         // Read by the menu first (its count of bytes read has grown by
         // them; the pty hands written bytes on to the line discipline
         // later, so an empty input queue does not tell): a give-back with
         // the bytes still in the terminal's input would have the shell's
         // line mode turn the Enter into a line feed, which ends nothing.
         const std::uint64_t before = BytesReadBy(pid).value_or(0);
         if (write(t.master, "\x1bOQ\r", 4) != 4) return;
         const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         for (auto read = BytesReadBy(pid); read && *read < before + 4 && std::chrono::steady_clock::now() < read_by;
              read = BytesReadBy(pid)) {
         }
         SpinFor(std::chrono::microseconds(round * 4 % 401));
         kill(pid, SIGTSTP);
         // Stopped, or ended first (then the stop was never taken).
         for (int wait = 0; wait < 100 && !StoppedNow(pid); ++wait) {
           std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
         kill(pid, SIGCONT);
       },
       0, ProbeParent::JobShell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int raw_left = 0;
    int rounds = 0;
    for (int i = 0; i < ProbeRounds(c.rounds); ++i) {
      const ProbeRun run = Probe(
          ActAt::Paint, [&](pid_t pid, const ProbeTerminal& t) { c.act(pid, t, i); }, c.parent);
      if (!run.painted) continue;
      ++rounds;
      if (!SameLineModes(run.before, run.after)) ++raw_left;
      if (c.exit_code < 0) {
        EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
      } else {
        EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == c.exit_code) << run.wait_status;
      }
    }
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(raw_left, 0) << "of " << rounds;
  }
}

// Under a job-control shell, where stops are real: a continue 0 to 60 us
// after a stop is never lost, the menu runs on, and SIGTERM then ends it
// with the line modes given back. The stop came from the menu itself once
// its handler had given the terminal back, and a stop generated then throws
// away a continue that is pending but not yet taken, so the menu stayed
// stopped (2 or 3 rounds in 100 with the output flowing). The same with the
// terminal's output stopped by XOFF, so that the stop's give-back waits out
// its bound and every continue lands in it; and with SIGSTOP and a continue
// first (as `kill -STOP`, `bg`), the state after which the stop found raw
// mode given back already.
TEST(SignalWindowTest, AContinueRightAfterAStopIsNotLost) {
  struct Case {
    const char* name;
    int rounds;
    bool xoff;
    bool sigstop_first;
    std::chrono::milliseconds settle;  // after the continue: a lost one has left it stopped
  };
  const Case cases[] = {
      {"output flowing", 100, false, false, std::chrono::milliseconds(20)},
      {"SIGSTOP, continue, stop, continue", 100, false, true, std::chrono::milliseconds(20)},
      // Past the give-back's bound.
      {"output stopped by XOFF", 20, true, false, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stayed_stopped = 0;
    int raw_left = 0;
    int rounds = 0;
    for (int i = 0; i < ProbeRounds(c.rounds); ++i) {
      bool stuck = false;
      const ProbeRun run = Probe(
          ActAt::Paint,
          [&](pid_t pid, const ProbeTerminal& t) {
            if (c.xoff) tcflow(t.slave, TCOOFF);
            if (c.sigstop_first) {
              kill(pid, SIGSTOP);
              kill(pid, SIGCONT);
              SpinFor(std::chrono::microseconds(i % 31));
            }
            kill(pid, SIGTSTP);
            SpinFor(std::chrono::microseconds(c.xoff ? i * 3 : i % 61));
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(c.settle);
            stuck = StoppedNow(pid);
            if (c.xoff) tcflow(t.slave, TCOON);
            if (stuck) kill(pid, SIGCONT);
            kill(pid, SIGTERM);
          },
          ProbeParent::JobShell);
      if (!run.painted) continue;
      ++rounds;
      if (stuck) ++stayed_stopped;
      if (!SameLineModes(run.before, run.after)) ++raw_left;
      EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
    }
    RecordProperty(std::string("rounds, ") + c.name, std::to_string(rounds));
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(stayed_stopped, 0) << "of " << rounds;
    EXPECT_EQ(raw_left, 0) << "of " << rounds;
  }
}

// Until it is stopped, for a second at most.
bool WaitStopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!StoppedNow(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// A stop 0 to 60 us after the continue of a stop: it is watched as the
// first was, or finds the terminal still given back; it never stops the
// menu with the terminal raw (the continue's take-back used to come before
// the watcher blocked SIGTSTP again, and a stop in between took effect at
// its default action).
TEST(SignalWindowTest, AStopRightAfterAContinueFindsTheTerminalGivenBack) {
  int raw_stops = 0;
  int second_stops = 0;
  int rounds = 0;
  for (int i = 0; i < ProbeRounds(100); ++i) {
    bool stopped_twice = false;
    bool raw = false;
    const ProbeRun run = Probe(
        ActAt::Paint,
        [&](pid_t pid, const ProbeTerminal& t) {
          kill(pid, SIGTSTP);
          if (WaitStopped(pid)) {
            termios given{};
            tcgetattr(t.slave, &given);
            kill(pid, SIGCONT);
            SpinFor(std::chrono::microseconds(i % 61));
            kill(pid, SIGTSTP);
            if (WaitStopped(pid)) {
              stopped_twice = true;
              termios now{};
              tcgetattr(t.slave, &now);
              raw = !SameLineModes(given, now);
            }
          }
          kill(pid, SIGCONT);
          kill(pid, SIGTERM);
        },
        ProbeParent::JobShell);
    if (!run.painted) continue;
    ++rounds;
    if (stopped_twice) ++second_stops;
    if (raw) ++raw_stops;
  }
  RecordProperty("rounds", std::to_string(rounds));
  RecordProperty("stopped twice", std::to_string(second_stops));
  EXPECT_GT(second_stops, 0) << "of " << rounds;
  EXPECT_EQ(raw_stops, 0) << "of " << second_stops << " second stops";
}

// The menu leads its own session, so the kernel discards every stop. A storm
// of 1 to 20 SIGTSTP/SIGCONT pairs, as fast as kill() goes, that ends in a
// lone SIGTSTP: whichever handler gave the terminal away, the menu takes it
// back and runs on raw (left given back, it would take F2 Enter in the
// shell's line mode, where it never ends the menu); SIGTERM then ends it
// with the modes given back.
TEST(SignalWindowTest, AStormOfStopsEndingInAStopTakesTheTerminalBack) {
  int left_given_back = 0;
  int rounds = 0;
  for (int i = 0; i < ProbeRounds(200); ++i) {
    bool raw = false;
    const ProbeRun run = Probe(ActAt::Paint, [&](pid_t pid, const ProbeTerminal& t) {
      for (int pair = 0; pair <= i % 20; ++pair) {
        kill(pid, SIGTSTP);
        kill(pid, SIGCONT);
      }
      kill(pid, SIGTSTP);
      // Raw mode back, and staying back: raw mode seen once between two
      // stops is no answer yet, as a stop still on its way gives the
      // terminal back first. The output is read meanwhile, so that no
      // give-back waits on it. Left given back, raw mode never holds.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      std::optional<std::chrono::steady_clock::time_point> raw_since;
      while (!raw && std::chrono::steady_clock::now() < deadline) {
        char output[4096];
        pollfd readable{t.master, POLLIN, 0};
        while (poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0 &&
               read(t.master, output, sizeof output) > 0) {
        }
        const auto now = std::chrono::steady_clock::now();
        if (!RawNow(t.slave)) {
          raw_since.reset();
        } else if (!raw_since) {
          raw_since = now;
        } else {
          raw = now - *raw_since >= std::chrono::milliseconds(50);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      kill(pid, SIGTERM);
    });
    if (!run.painted) continue;
    ++rounds;
    EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
    EXPECT_TRUE(SameLineModes(run.before, run.after));
    if (!raw) {
      ++left_given_back;
      break;  // each such round waits out its 3 s
    }
  }
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(left_given_back, 0) << "of " << rounds;
}

// SIGTERM right after the start-up query went out, its answer 0 to 3 ms
// later: the give-back reads the answer still due and drops it, so nothing
// is left in the terminal's input for the shell to read (or echo).
TEST(SignalWindowTest, AnEndBeforeTheStartUpAnswerDropsTheAnswer) {
  int answers_left = 0;
  int raw_left = 0;
  const int rounds = ProbeRounds(100);
  for (int i = 0; i < rounds; ++i) {
    const ProbeRun run = Probe(ActAt::Query, [&](pid_t pid, const ProbeTerminal& t) {
      kill(pid, SIGTERM);
      SpinFor(std::chrono::microseconds(i * 31 % 3000));
      if (write(t.master, "\x1b[1;1R\x1b[?62c", 13) != 13) return;
    });
    if (!run.left_for_shell.empty()) ++answers_left;
    if (!SameLineModes(run.before, run.after)) ++raw_left;
    EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
  }
  EXPECT_EQ(answers_left, 0) << "of " << rounds;
  EXPECT_EQ(raw_left, 0) << "of " << rounds;
}

// ---------------------------------------------------------------------------
// Job control: the menu never touches the terminal from the background.

// `(trap "" TTOU; exec malkoridan-menu) &`: with SIGTTOU ignored the kernel
// would let a background job set the modes of the shell's terminal. The
// menu stops instead, as a background job that wants its terminal does,
// with the terminal untouched and nothing drawn; `fg` brings it on.
TEST(JobControlTest, ABackgroundStartWaitsForTheForeground) {
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  options.job_control = JobControl::ShellBackground;
  auto s = PtySession::Start({"/bin/sh", "-c", "trap '' TTOU; exec \"$0\"", kMenuProgram}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); }, std::chrono::seconds(5)))
      << "the menu did not stop in the background\n"
      << s->ScreenDump();
  EXPECT_TRUE(SameLineModes(s->TermiosBefore(), s->TermiosNow()))
      << DescribeLineModeDifference(s->TermiosBefore(), s->TermiosNow());
  EXPECT_EQ(s->Text(25, 9, 5), "     ") << "drawn from the background\n" << s->ScreenDump();
  s->Continue();
  ASSERT_TRUE(WaitForMenu(*s));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

// An ending signal to a job in the background that still owns the terminal
// (stopped by SIGSTOP, which no handler sees, then `bg`; or `kill %1` on it
// stopped, which sends SIGTERM and SIGCONT): it ends by that signal at once,
// without stopping for SIGTTOU, and leaves the terminal's modes as the
// shell has them.
TEST(JobControlTest, AnEndingSignalToABackgroundJobEndsItUntouched) {
  struct Case {
    const char* name;
    int signal_number;
    bool background;  // `bg` before the signal, else SIGCONT with it
  };
  const Case cases[] = {{"bg, SIGTERM", SIGTERM, true},
                        {"bg, SIGHUP", SIGHUP, true},
                        {"bg, SIGINT", SIGINT, true},
                        {"kill %1", SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir{"mkd-rel"};
    SessionOptions options = OptionsIn(dir);
    options.job_control = JobControl::Shell;
    auto s = PtySession::Start({kMenuProgram}, options);
    ASSERT_TRUE(WaitForMenu(*s));
    ASSERT_EQ(kill(s->Pid(), SIGSTOP), 0);
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
    const termios shells = s->TermiosNow();
    if (c.background) {
      s->ContinueInBackground();
      // The continue's handler has run (it leaves the terminal alone here)
      // once the process is no longer stopped.
      for (int wait = 0; wait < 500 && StoppedNow(s->Pid()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_EQ(kill(s->Pid(), c.signal_number), 0);
    if (!c.background) {
      ASSERT_EQ(kill(s->Pid(), SIGCONT), 0);
    }
    ASSERT_EQ(s->WaitExit(std::chrono::seconds(5)), (ExitStatus{ExitStatus::Kind::Signalled, -1, c.signal_number}))
        << "stopped: " << s->Stopped() << '\n'
        << s->ScreenDump();
    EXPECT_TRUE(SameLineModes(shells, s->TermiosNow())) << DescribeLineModeDifference(shells, s->TermiosNow());
  }
}

// `kill -STOP`, `bg`, `kill -TSTP`, `fg`: the stop in the background gives
// nothing back (the terminal is the shell's) and stops once; `fg` continues
// it for good, and the menu is whole again.
TEST(JobControlTest, AStopInTheBackgroundThenForegroundRunsOn) {
  ScratchDir dir{"mkd-rel"};
  SessionOptions options = OptionsIn(dir);
  options.job_control = JobControl::Shell;
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(WaitForMenu(*s));
  ASSERT_EQ(kill(s->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
  s->ContinueInBackground();
  for (int wait = 0; wait < 500 && StoppedNow(s->Pid()); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kill(s->Pid(), SIGTSTP), 0);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
  s->Continue();
  ASSERT_TRUE(s->WaitFor(MenuWaits, std::chrono::seconds(5))) << "stopped again: " << StoppedNow(s->Pid()) << '\n'
                                                              << s->ScreenDump();
  EXPECT_FALSE(StoppedNow(s->Pid()));
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ExpectExitKeyEnd(*s);
}

}  // namespace
}  // namespace mkd::e2e
