// The built menu outside the happy path, in a pseudo-terminal with libvterm
// at the other end: a terminal of 24 rows (the menu and a session that
// scrolls), terminals too small for the screen and growing, the stderr line
// and exit status of every kind of failure report, and the diagnostic log.
//
// The reference for what the menu shows is the menu itself on an 80 x 25
// terminal (menu_e2e_test.cpp checks that picture cell by cell); here the
// same cells must come out on the other sizes, where they are meant to.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/module_format.h"
#include "menu_steps.h"
#include "pty_harness.h"
#include "scratch_dir.h"

namespace mkd::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kMenuProgram = MKD_MENU_PROGRAM;
const char* const kModuleDir = MKD_MODULE_DIR;
const char* const kScrollingModule = MKD_SCROLLING_MODULE;

// The menu as an 80 x 25 terminal shows it once `entry` is typed.
Picture MenuPicture(const fs::path& dir, const std::string& entry) {
  SessionOptions options;
  options.working_dir = dir;
  auto s = PtySession::Start({kMenuProgram}, options);
  const CellPos at{kEntryRow, kEntryCol + static_cast<int>(entry.size())};
  s->Send(entry);
  EXPECT_TRUE(WaitForMenu(*s, at.col));
  Picture picture = Snapshot(*s);
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  s->WaitExit();
  return picture;
}

// Terminal rows 1 to rows of `s` that do not show screen rows `first`,
// `first` + 1, ... of `picture`, the last terminal row showing `last_row`.
int RowsDiffering(const PtySession& s, const Picture& picture, int first, int last_row) {
  int differing = 0;
  for (int row = 1; row <= s.Rows(); ++row) {
    const int shown = row == s.Rows() ? last_row : first + row - 1;
    for (int col = 1; col <= 80; ++col) {
      if (!SameCell(s.Cell(row, col), picture[shown - 1][col - 1])) {
        ++differing;
        break;
      }
    }
  }
  return differing;
}

// ---------------------------------------------------------------------------
// 80 x 24: the key line on the last row, the text window's rows 2-24 above
// it, moving to rows 1-23 only while the cursor is on row 1.

TEST(TwentyFourRowsTest, TheWholeMenuShowsWithTheKeyLineAndTheEntry) {
  ScratchDir dir{"mkd-edge"};
  const Picture menu = MenuPicture(dir.Path(), "3");
  SessionOptions options;
  options.rows = 24;
  options.working_dir = dir.Path();
  auto s = PtySession::Start({kMenuProgram}, options);
  s->Send("3");
  // Every row of the menu but its blank first one, the key line with EXIT
  // on row 24, the entry and its cursor one row up.
  ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
    return RowsDiffering(p, menu, 2, 25) == 0 && CursorAt(p, {kEntryRow - 1, kEntryCol + 1});
  })) << RowsDiffering(*s, menu, 2, 25)
      << " rows differ\n"
      << s->ScreenDump();
  EXPECT_EQ(s->Text(24, 9, 5), "2EXIT");
  EXPECT_EQ(s->Text(22, 12, 24), "Enter the Session Number");

  // The exit key's end: a blank screen in the terminal's own colours, the
  // cursor at the top left.
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  EXPECT_EQ(NotBlankInOwnColours(*s), "") << s->ScreenDump();
  EXPECT_EQ(s->CursorPos(), (CellPos{1, 1}));
}

// A session that writes 30 lines (the text window scrolls) and reads on its
// bottom row, then on its top row: each time the row it reads on and the key
// line are on the terminal.
TEST(TwentyFourRowsTest, ASessionThatScrollsKeepsItsEntryRowAndTheKeyLineInView) {
  ScratchDir dir{"mkd-edge"};
  fs::copy_file(kScrollingModule, dir.Path() / "MKD1.SMD");
  SessionOptions options;
  options.rows = 24;
  options.working_dir = dir.Path();
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
    return CursorAt(p, {kEntryRow - 1, kEntryCol});
  })) << s->ScreenDump();
  s->Send("1\r");
  // Screen rows 2-24 on terminal rows 1-23: the last line written is screen
  // row 23, the entry screen row 24.
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {23, 11}); })) << s->ScreenDump();
  EXPECT_EQ(s->Text(23, 1, 10), "scrolled? ");
  EXPECT_EQ(s->Text(22, 1, 8), "line 30 ");
  EXPECT_EQ(s->Text(1, 1, 8), "line 9  ") << "the first row of the window, screen row 2";
  EXPECT_EQ(s->Text(24, 9, 5), "2EXIT");

  // The entry on the window's top row: screen rows 1-23 on terminal rows
  // 1-23, the key line still on row 24.
  s->Send("\r");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {1, 6}); })) << s->ScreenDump();
  EXPECT_EQ(s->Text(1, 1, 5), "top? ");
  // The Enter scrolled once more: the first entry is on screen row 23 now.
  EXPECT_EQ(s->Text(23, 1, 10), "scrolled? ");
  EXPECT_EQ(s->Text(22, 1, 8), "line 30 ");
  EXPECT_EQ(s->Text(24, 9, 5), "2EXIT");

  // The module's end: the cursor is left on the terminal row that shows the
  // screen's cursor (screen row 2, column 1).
  s->Send("\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
  EXPECT_EQ(s->CursorPos(), (CellPos{2, 1}));
  EXPECT_TRUE(s->CursorVisible());
}

// ---------------------------------------------------------------------------
// Too small: the size notice, keys going on behind it, and the whole screen
// once the terminal is large enough.

bool NoticeText(const PtySession& s, int cols, int rows) {
  const std::string has = "Terminal too small: " + std::to_string(cols) + " x " + std::to_string(rows);
  bool found_has = false;
  bool found_needs = false;
  for (int row = 1; row <= s.Rows(); ++row) {
    const std::string text = s.RowText(row);
    found_has = found_has || text.find(has) != std::string::npos;
    found_needs = found_needs || text.find("Needs at least 80 x 24") != std::string::npos;
  }
  return found_has && found_needs;
}
bool ShowsNotice(const PtySession& s, int cols, int rows) { return NoticeText(s, cols, rows) && !s.CursorVisible(); }

TEST(SmallTerminalTest, SixtyByTwentyShowsTheNoticeThenTheWholeMenuAtEightyByTwentyFive) {
  ScratchDir dir{"mkd-edge"};
  const Picture menu = MenuPicture(dir.Path(), "3");
  SessionOptions options;
  options.rows = 20;
  options.cols = 60;
  options.working_dir = dir.Path();
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ShowsNotice(p, 60, 20); })) << s->ScreenDump();
  // Typed while only the notice shows; a resize that is still too small
  // says the new size.
  s->Send("3");
  s->Resize(22, 70);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ShowsNotice(p, 70, 22); })) << s->ScreenDump();
  s->Resize(25, 80);
  ASSERT_TRUE(s->WaitFor([&](const PtySession& p) {
    return RowsDiffering(p, menu, 1, 25) == 0 && CursorAt(p, {kEntryRow, kEntryCol + 1});
  })) << RowsDiffering(*s, menu, 1, 25)
      << " rows differ\n"
      << s->ScreenDump();
  s->SendF2(F2Form::Xterm);
  s->Send("\r");
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();
}

// 40 to 79 columns get no 40-column screen (the 80-column layout would wrap
// into a mess there), but the notice; the exit key works behind it and, as
// on a screen that fits, leaves the window blank in the terminal's own
// colours with the cursor at the top left.
TEST(SmallTerminalTest, FortyColumnsGetTheNoticeAndTheExitKeyStillWorks) {
  for (const int cols : {40, 79}) {
    ScratchDir dir{"mkd-edge"};
    SessionOptions options;
    options.cols = cols;
    options.working_dir = dir.Path();
    auto s = PtySession::Start({kMenuProgram}, options);
    ASSERT_TRUE(s->WaitFor([&](const PtySession& p) { return ShowsNotice(p, cols, 25); })) << s->ScreenDump();
    s->SendF2(F2Form::Xterm);
    s->Send("\r");
    ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << cols << '\n' << s->ScreenDump();
    EXPECT_EQ(NotBlankInOwnColours(*s), "") << s->ScreenDump();
    EXPECT_EQ(s->CursorPos(), (CellPos{1, 1})) << cols;
  }
}

// ---------------------------------------------------------------------------
// Failure reports: the report stays on the screen, one line on stderr says
// what failed in plain words, and the exit status is 1.

enum class Fixture { Missing, Directory, PlainText, Truncated, OtherConsoleVersion, OtherMark, Fifo, Socket };

struct FailureCase {
  const char* name;
  Fixture fixture;
  const char* report;  // row 22
  const char* words;   // after "malkoridan-menu: "; "{dir}" is the directory the menu runs in
};

// Session 3's sample module with one header field changed (and the
// checksum made right again), so that exactly that check fails.
void InstallPatchedModule(const fs::path& dir, std::size_t field, std::size_t size, std::uint64_t value) {
  std::string file = ReadFile(fs::path(kModuleDir) / "MKD3.SMD");
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  ASSERT_EQ(ReadModuleHeader(bytes).code, 0) << "no sample module MKD3.SMD";
  for (std::size_t i = 0; i < size; ++i) bytes[field + i] = static_cast<std::uint8_t>(value >> (8 * i));
  const std::uint32_t sum = ModuleChecksum(bytes);
  for (std::size_t i = 0; i < 4; ++i) bytes[module_field::kChecksum + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  std::ofstream(dir / "MKD3.SMD", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Install(Fixture fixture, const fs::path& dir) {
  const fs::path module = dir / "MKD3.SMD";
  switch (fixture) {
    case Fixture::Missing: return;
    case Fixture::Directory: fs::create_directory(module); return;
    case Fixture::PlainText: std::ofstream(module) << "Session three, as plain text.\r\n"; return;
    case Fixture::Truncated: {
      const std::string whole = ReadFile(fs::path(kModuleDir) / "MKD3.SMD");
      std::ofstream(module, std::ios::binary) << whole.substr(0, whole.size() / 2);
      return;
    }
    case Fixture::OtherConsoleVersion: InstallPatchedModule(dir, module_field::kConsoleVersion, 2, 99); return;
    case Fixture::OtherMark: InstallPatchedModule(dir, module_field::kMark, 8, 0x1234); return;
    case Fixture::Fifo: ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0); return;
    case Fixture::Socket: {
      // A Unix socket's name stays in the directory after its descriptor is
      // closed; opening it fails as a missing device's open would.
      const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(listening, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(module.string().size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, module.c_str(), module.string().size() + 1);
      const int bound = ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(listening);
      ASSERT_EQ(bound, 0);
      return;
    }
  }
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureReportTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReportTest, OneLineOnStderrAndExitStatusOne) {
  const FailureCase& c = GetParam();
  ScratchDir dir{"mkd-edge"};
  Install(c.fixture, dir.Path());
  if (HasFatalFailure()) return;
  const fs::path err = dir.Path() / "stderr.txt";
  SessionOptions options;
  options.working_dir = dir.Path();
  auto s = PtySession::Start({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", kMenuProgram, err.string()}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {kEntryRow, kEntryCol}); })) << s->ScreenDump();
  s->Send("3\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();
  const std::string report = c.report;
  EXPECT_EQ(s->Text(22, 1, static_cast<int>(report.size())), report) << s->ScreenDump();
  EXPECT_EQ(s->CursorPos(), (CellPos{22, static_cast<int>(report.size()) + 1})) << "the report stays as it stands";
  std::string words = std::string("malkoridan-menu: ") + c.words + "\n";
  if (const auto at = words.find("{dir}"); at != std::string::npos) words.replace(at, 5, dir.Path().string());
  EXPECT_EQ(ReadFile(err), words);
}

INSTANTIATE_TEST_SUITE_P(
    Menu, FailureReportTest,
    ::testing::Values(
        FailureCase{"MissingFile", Fixture::Missing, "Error 53  at pgm-ctr: 624 ", "MKD3.SMD: no such file in {dir}"},
        FailureCase{"Directory", Fixture::Directory, "Error 75  at pgm-ctr: 624 ",
                    "MKD3.SMD: is a directory, not a module file"},
        FailureCase{"Fifo", Fixture::Fifo, "Error 75  at pgm-ctr: 624 ", "MKD3.SMD: not a regular file"},
        FailureCase{"Socket", Fixture::Socket, "Error 75  at pgm-ctr: 624 ", "MKD3.SMD: not a regular file"},
        FailureCase{"PlainText", Fixture::PlainText, "Error 206  at pgm-ctr: 624 ", "MKD3.SMD: not a session module"},
        FailureCase{"Truncated", Fixture::Truncated, "Error 206  at pgm-ctr: 624 ", "MKD3.SMD: not a session module"},
        FailureCase{"OtherConsoleVersion", Fixture::OtherConsoleVersion, "Error 205  at pgm-ctr: 624 ",
                    "MKD3.SMD: made for another version of this program"},
        FailureCase{"OtherMark", Fixture::OtherMark, "Error 203  at pgm-ctr: 624 ",
                    "MKD3.SMD: built against another module interface (its compatibility mark differs)"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// The ends that are no failure say nothing on stderr and end with 0.
TEST(FailureReportTest, TheExitKeyAndASessionsEndSayNothing) {
  ScratchDir dir{"mkd-edge"};
  fs::copy_file(kScrollingModule, dir.Path() / "MKD1.SMD");
  struct End {
    const char* name;
    std::string keys;
  };
  const End ends[] = {
      {"exit key", "3" + std::string(F2Bytes(F2Form::Xterm)) + "\r"},
      {"session's end", "1\r\r\r"},
  };
  for (const End& e : ends) {
    const fs::path err = dir.Path() / "stderr.txt";
    SessionOptions options;
    options.working_dir = dir.Path();
    auto s = PtySession::Start({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", kMenuProgram, err.string()}, options);
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {kEntryRow, kEntryCol}); })) << s->ScreenDump();
    s->Send(e.keys);
    EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << e.name << '\n' << s->ScreenDump();
    EXPECT_EQ(ReadFile(err), "") << e.name;
  }
}

// ---------------------------------------------------------------------------
// The diagnostic log.

TEST(DiagnosticLogTest, WhatItRecordsWhenSet) {
  ScratchDir dir{"mkd-edge"};
  const fs::path log = dir.Path() / "menu.log";
  SessionOptions options;
  options.working_dir = dir.Path();
  options.extra_env = {"MALKORIDAN_LOG=" + log.string()};
  options.colorterm.reset();  // the terminal's replies decide the colours: libvterm gives its pen back
  auto s = PtySession::Start({kMenuProgram}, options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {kEntryRow, kEntryCol}); })) << s->ScreenDump();
  // A sequence no terminal sends for a key, then a rejected entry (the
  // beep chooses the sound), then a resize and the exit key.
  s->Send("\x1b[99;9~");
  s->Send("9\r");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
    return CursorAt(p, {kEntryRow, kEntryCol}) && p.Cell(kEntryRow, kEntryCol).code_point == U' ';
  })) << s->ScreenDump();
  // The echo lands on row 19 only once the menu has taken the new size in.
  s->Resize(24, 80);
  s->Send("3");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
    return CursorAt(p, {kEntryRow - 1, kEntryCol + 1}) && p.Cell(kEntryRow - 1, kEntryCol).code_point == U'3';
  })) << s->ScreenDump();
  s->Send(std::string(F2Bytes(F2Form::Xterm)) + "\r");
  ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << s->ScreenDump();

  const std::string text = ReadFile(log);
  for (const char* want : {
           "log: malkoridan-menu, process ",
           "terminal: TERM=xterm-256color COLORTERM unset",
           "size: 80 x 25 (columns x rows)",
           ("colour mode: 24-bit (TERM=xterm-256color COLORTERM unset; the environment gave the terminal's sixteen "
            "colours, the replies 24-bit)"),
           "erase mode: erases fill with the current background",
           "start-up reply: pen report (DECRQSS): foreground #010203",
           "start-up reply: cursor at row 1, column 1",
           // The read may hold the "9" typed after it: counted, never shown.
           "keys: dropped as unknown, in input of ",
           ": CSI with 2 parameters, final ~, 7 bytes",
           "sound: ",
           "size: now 80 x 24 (columns x rows)",
           "layout: 24 rows: the key line on row 24",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "no \"" << want << "\" in the log:\n" << text;
  }
  // Every line: seconds, a topic, its text.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.size() > 10 && line[4] == '.' && line[8] == ' ' && line.find(": ") != std::string::npos)
        << "\"" << line << "\"";
  }
  EXPECT_EQ(::access(log.c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failed hand-off: the log names the code and, where the system gave the
// cause, its errno, which the report's words leave out; then those words.
TEST(DiagnosticLogTest, AFailedHandOffIsNotedWithTheSystemsCause) {
  struct Case {
    Fixture fixture;
    const char* note;  // the whole of the hand-off's line after its stamp
  };
  const Case cases[] = {
      {Fixture::Missing, "hand-off: MKD3.SMD (session 3, step 624): error 53, errno 2 (No such file or directory)"},
      {Fixture::PlainText, "hand-off: MKD3.SMD (session 3, step 624): error 206"},
  };
  for (const Case& c : cases) {
    ScratchDir dir{"mkd-edge"};
    Install(c.fixture, dir.Path());
    const fs::path log = dir.Path() / "menu.log";
    SessionOptions options;
    options.working_dir = dir.Path();
    options.extra_env = {"MALKORIDAN_LOG=" + log.string()};
    auto s = PtySession::Start({kMenuProgram}, options);
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return CursorAt(p, {kEntryRow, kEntryCol}); })) << s->ScreenDump();
    s->Send("3\r");
    ASSERT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s->ScreenDump();
    const std::string text = ReadFile(log);
    const std::size_t at = text.find(std::string(c.note) + "\n");
    EXPECT_NE(at, std::string::npos) << "no \"" << c.note << "\" in the log:\n" << text;
    EXPECT_NE(text.find("failure: MKD3.SMD: ", at), std::string::npos) << "the words after it:\n" << text;
  }
}

// Unset or empty: no file; a path that cannot be opened: the menu runs as
// ever and its end says why on stderr.
TEST(DiagnosticLogTest, UnsetWritesNothingAndABadPathStopsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* stderr_text;  // "{dir}" is the directory the menu runs in
  };
  const Case cases[] = {
      {"unset", {}, ""},
      {"empty", {"MALKORIDAN_LOG="}, ""},
      // clang-format off
      {"a directory", {"MALKORIDAN_LOG={dir}"},
       "malkoridan-menu: MALKORIDAN_LOG: {dir}: Is a directory; no log written\n"},
      // clang-format on
  };
  for (const Case& c : cases) {
    ScratchDir dir{"mkd-edge"};
    const std::string d = dir.Path().string();
    const auto fill = [&](std::string text) {
      if (const auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, d);
      if (const auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, d);
      return text;
    };
    SessionOptions options;
    options.working_dir = dir.Path();
    for (const std::string& e : c.env) options.extra_env.push_back(fill(e));
    const fs::path err = "/tmp/mkd-edge-stderr-" + std::to_string(::getpid());
    auto s = PtySession::Start({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", kMenuProgram, err.string()}, options);
    ASSERT_TRUE(s->WaitFor([](const PtySession& p) {
      return CursorAt(p, {kEntryRow, kEntryCol});
    })) << c.name
        << '\n'
        << s->ScreenDump();
    s->Send("9\r");
    s->Send(std::string(F2Bytes(F2Form::Xterm)) + "\r");
    EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 0, 0})) << c.name << '\n' << s->ScreenDump();
    EXPECT_EQ(ReadFile(err), fill(c.stderr_text)) << c.name;
    fs::remove(err);
    EXPECT_TRUE(fs::is_empty(dir.Path())) << c.name << ": the menu wrote a file";
  }
}

}  // namespace
}  // namespace mkd::e2e
