// The menu in real terminals: one table of scenarios run against tmux (as
// TERM=screen and as tmux-256color), GNU screen, xterm and xterm.js. The
// expected screen is the libvterm scenarios' own picture (menu_picture.h).
//
// Inside the terminal a small shell script runs the menu: it waits for the
// terminal's size, lets term-probe record what the terminal answers to the
// menu's start-up questions or sends for a key, saves the line modes, waits
// for the go, runs the menu and saves its exit status and the line modes it
// left. Every wait polls with a deadline.
//
// Colours: a cell's colour is right when it is the PC colour of its
// attribute, either as the ANSI index the menu's 16-colour output uses for it
// or as the exact VGA RGB of its 24-bit output, and all cells of one screen
// must come in the same form. Which form a terminal got is recorded, not
// asserted: how the menu chooses is its own decision.
//
// Each test writes what it saw into the results directory; render-terminals
// turns those files into docs/terminals.md.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cells.h"
#include "menu_picture.h"
#include "process.h"
#include "pty_harness.h"
#include "terminals.h"

namespace mkd::terminals {
namespace {

namespace fs = std::filesystem;
using e2e::ExpectedCell;
using e2e::kEntryCol;
using e2e::kEntryRow;
using e2e::ScreenModel;

const char* const kMenuProgram = MKD_MENU_PROGRAM;
const char* const kModuleDir = MKD_MODULE_DIR;
const char* const kProbe = MKD_TERM_PROBE;
const char* const kResults = MKD_TERMINALS_RESULTS;

// The status after the failure report, as the program's end gives it: a
// failure is not reported as success.
constexpr int kFailureStatus = 1;

constexpr milliseconds kGuard{20'000};  // a hang becomes a failure, nothing waits this long

// ---------------------------------------------------------------------------
// Expected colours

// The PC numbers blue 1 and red 4; ANSI the other way round.
int AnsiFromPc(int pc) { return (pc & 0b1010) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

enum class Verdict { Right, Wrong, Unreadable };

Verdict CheckColour(const Colour& got, int pc, std::set<std::string>& forms) {
  switch (got.kind) {
    case Colour::Kind::Unknown: return Verdict::Unreadable;
    case Colour::Kind::Default: forms.insert("terminal default"); return Verdict::Wrong;
    case Colour::Kind::Indexed:
      forms.insert("ANSI index");
      return got.index == AnsiFromPc(pc) ? Verdict::Right : Verdict::Wrong;
    case Colour::Kind::Direct: {
      forms.insert("VGA RGB");
      const e2e::Rgb want = e2e::VgaColour(pc);
      return got.r == want.r && got.g == want.g && got.b == want.b ? Verdict::Right : Verdict::Wrong;
    }
  }
  return Verdict::Wrong;
}

struct Comparison {
  int wrong = 0;
  int unreadable = 0;  // cells whose colour the terminal does not tell
  std::set<std::string> forms;
  std::string details;
  bool Same() const { return wrong == 0 && forms.size() <= 1; }
  std::string Form() const {
    std::string out;
    for (const std::string& f : forms) out += (out.empty() ? "" : " + ") + f;
    return out.empty() ? "none readable" : out;
  }
};

std::string Describe(const TermCell& c) {
  std::ostringstream out;
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.code_point));
  out << code << " fg " << c.fg.Describe() << " bg " << c.bg.Describe();
  return out.str();
}

// Rows 1-25, columns 1-80 against the model. Blank cells by glyph and
// background: their glyph colour cannot be seen.
Comparison Compare(const Snapshot& s, const ScreenModel& m, int last_row = e2e::kMenuRows) {
  Comparison out;
  std::ostringstream details;
  for (int row = 1; row <= last_row; ++row) {
    for (int col = 1; col <= e2e::kMenuCols; ++col) {
      const ExpectedCell& want = m.At(row, col);
      const TermCell& got = s.At(row, col);
      const auto glyph = e2e::Cp437FromCodePoint(got.code_point);
      bool ok = glyph && *glyph == want.glyph;
      Verdict bg = CheckColour(got.bg, (want.attribute >> 4) & 7, out.forms);
      Verdict fg = want.glyph == ' ' ? Verdict::Right : CheckColour(got.fg, want.attribute & 15, out.forms);
      ok = ok && bg != Verdict::Wrong && fg != Verdict::Wrong;
      const bool unreadable = bg == Verdict::Unreadable || fg == Verdict::Unreadable;
      if (unreadable) ++out.unreadable;
      if (ok) continue;
      if (++out.wrong <= 10) {
        char text[80];
        std::snprintf(text, sizeof text, "(%d, %d) want byte 0x%02X attribute 0x%02X, got ", row, col, want.glyph,
                      want.attribute);
        details << text << Describe(got) << '\n';
      }
    }
  }
  if (out.wrong > 10) details << "... " << out.wrong << " cells differ\n";
  if (out.forms.size() > 1) details << "colours in more than one form: " << out.Form() << '\n';
  out.details = details.str();
  return out;
}

// ---------------------------------------------------------------------------
// The table

enum class Body { Painted, EntryAndReject, ExitKey, HandOff, FailureReport, Resize };
enum class Probe { None, Answers, Keys };

struct Scenario {
  std::string name;
  Body body = Body::Painted;
  bool truecolour = true;  // COLORTERM=truecolor, else unset
  Key key = Key::F2;
  bool modules = true;  // the sample sessions in the working directory
  Probe probe = Probe::None;
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> table = {
      {.name = "Painted24Bit", .probe = Probe::Answers},
      {.name = "Painted16Colours", .truecolour = false, .probe = Probe::Answers},
      {.name = "EntryAndReject", .body = Body::EntryAndReject},
      {.name = "ExitF2", .body = Body::ExitKey, .key = Key::F2, .probe = Probe::Keys},
      {.name = "ExitShiftF2", .body = Body::ExitKey, .key = Key::ShiftF2, .probe = Probe::Keys},
      {.name = "ExitCtrlF2", .body = Body::ExitKey, .key = Key::CtrlF2, .probe = Probe::Keys},
      {.name = "ExitAltF2", .body = Body::ExitKey, .key = Key::AltF2, .probe = Probe::Keys},
      {.name = "HandOff", .body = Body::HandOff},
      {.name = "FailureReport", .body = Body::FailureReport, .modules = false},
      {.name = "Resize", .body = Body::Resize},
  };
  return table;
}

struct Param {
  Kind kind;
  Scenario scenario;
};

std::ostream& operator<<(std::ostream& out, const Param& p) {
  return out << KindName(p.kind) << ' ' << p.scenario.name;
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (Kind kind : {Kind::TmuxScreen, Kind::Tmux256, Kind::GnuScreen, Kind::Xterm, Kind::XtermJs}) {
    for (const Scenario& s : Scenarios()) out.push_back({kind, s});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The runner

class Compat : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Note(const std::string& key, const std::string& value) { results_[key] = value; }
  // Reads until `done` holds for the screen (true), or the guard passes.
  bool WaitScreen(const std::function<bool(const Snapshot&)>& done, milliseconds timeout = kGuard);
  void Go();
  void WaitForMenu();
  void TypeAndSee(const std::string& text, int col);
  void ExpectEndedRestored(int status);
  void ExpectModesAsBefore(const Snapshot& after);
  void Exits(Key key = Key::F2);

  void Painted();
  void EntryAndReject();
  void ExitKey();
  void HandOff();
  void FailureReport();
  void Resize();

  std::string Run(const std::string& name) const { return (run_ / name).string(); }

  fs::path run_;
  std::unique_ptr<Terminal> terminal_;
  Snapshot last_;
  Snapshot before_;  // before the menu started
  std::map<std::string, std::string> results_;
  bool cursor_known_ = false;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void Compat::SetUp() {
  const Param& p = GetParam();
  char name[] = "/tmp/mkd-terms-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  run_ = name;
  const fs::path work = run_ / "work";
  fs::create_directories(work);
  if (p.scenario.modules) {
    for (int n = 1; n <= 8; ++n) {
      const std::string file = "MKD" + std::to_string(n) + ".SMD";
      if (fs::exists(fs::path(kModuleDir) / file)) fs::copy_file(fs::path(kModuleDir) / file, work / file);
    }
  }
  ASSERT_EQ(mkfifo(Run("go").c_str(), 0600), 0);
  std::ostringstream script;
  script << "run='" << run_.string() << "'\n"
         << "cd '" << work.string() << "' || exit 97\n"
         << "i=0\n"
         << "while [ \"$(stty size)\" != '25 80' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
         << "stty size > \"$run/size\"\n"
         << (p.scenario.truecolour ? "export COLORTERM=truecolor\n" : "unset COLORTERM\n")
         << "echo \"$TERM\" > \"$run/term\"\n";
  if (p.scenario.probe == Probe::Answers) script << "'" << kProbe << "' answers \"$run/answers\"\n";
  if (p.scenario.probe == Probe::Keys) script << "'" << kProbe << "' keys \"$run/keys\" \"$run/keys-ready\"\n";
  script << "'" << kProbe << "' modes \"$run/modes-before\"\n"
         << "stty -g > \"$run/stty-before\"\n"
         << "read go < \"$run/go\"\n"
         << "'" << kMenuProgram << "'\n"
         << "echo $? > \"$run/status.part\"\n"
         << "stty -g > \"$run/stty-after\"\n"
         << "'" << kProbe << "' modes \"$run/modes-after\"\n"
         << "mv \"$run/status.part\" \"$run/status\"\n"
         << "exec sleep 3600\n";
  WriteFile(Run("run.sh"), script.str());

  terminal_ = MakeTerminal(p.kind, Tools{MKD_XTERMJS_MODULES, MKD_XTERMJS_SCRIPT, MKD_TERMINALS_ARTIFACTS});
  Note("terminal", terminal_->Name());
  Note("scenario", p.scenario.name);
  try {
    terminal_->Start({.script = run_ / "run.sh", .run_dir = run_});
  } catch (const CannotStart& e) {
    Note("skipped", e.what());
    GTEST_SKIP() << terminal_->Name() << " cannot start here: " << e.what();
  }
  Note("read back", terminal_->ReadBack());
}

void Compat::TearDown() {
  terminal_.reset();  // ends everything it started, by pid
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const ::testing::TestResult* result = info->result();
  std::string outcome = result->Skipped() ? "skipped" : result->Failed() ? "failed" : "passed";
  Note("outcome", outcome);
  for (int i = 0; i < result->total_part_count(); ++i) {
    const auto& part = result->GetTestPartResult(i);
    if (part.failed() && results_.count("failure") == 0) {
      std::string first = part.summary();
      first = first.substr(0, first.find('\n'));
      Note("failure", first);
    }
  }
  if (Exists(Run("term"))) Note("TERM", Trim(ReadFile(Run("term"))));
  fs::create_directories(kResults);
  std::ofstream out(fs::path(kResults) / (KindName(GetParam().kind) + "." + GetParam().scenario.name + ".txt"));
  out << "kind: " << KindName(GetParam().kind) << '\n';
  for (const auto& [key, value] : results_) out << key << ": " << value << '\n';
  if (!result->Failed()) {
    std::error_code ignored;
    fs::remove_all(run_, ignored);
  } else {
    std::printf("scratch files kept in %s\n", run_.c_str());
  }
}

bool Compat::WaitScreen(const std::function<bool(const Snapshot&)>& done, milliseconds timeout) {
  return WaitUntil(
      [&] {
        last_ = terminal_->Read();
        return done(last_);
      },
      timeout, milliseconds(15));
}

void Compat::Go() {
  const Scenario& sc = GetParam().scenario;
  if (sc.probe == Probe::Keys) {
    ASSERT_TRUE(WaitUntil([&] { return Exists(Run("keys-ready")); }, kGuard)) << "the key probe never started";
    terminal_->Press(sc.key);
    terminal_->Type(".");
    ASSERT_TRUE(WaitUntil([&] { return Exists(Run("keys")); }, kGuard)) << "the key probe saw no \".\"";
    Note("sent", Trim(ReadFile(Run("keys"))));
    Note("pressed", terminal_->HowPressed(sc.key));
  }
  ASSERT_TRUE(WaitUntil([&] { return Exists(Run("stty-before")); }, kGuard)) << "the script never got to the menu";
  ASSERT_EQ(Trim(ReadFile(Run("size"))), "25 80") << "the terminal is not 25 rows by 80 columns";
  if (Exists(Run("answers"))) Note("answers", Trim(ReadFile(Run("answers"))));
  before_ = terminal_->Read();
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = open(Run("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, kGuard));
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
}

void Compat::WaitForMenu() {
  Go();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitScreen([](const Snapshot& s) {
    return s.Text(25, 9, 5) == "2EXIT" &&
           (!s.cursor || (s.cursor == Pos{kEntryRow, kEntryCol} && s.cursor_visible.value_or(true)));
  })) << "the menu never waited in its entry box\n"
      << last_.Dump();
  cursor_known_ = last_.cursor.has_value();
}

// Types `text` and waits for its echo to end in column `col` of the entry row.
void Compat::TypeAndSee(const std::string& text, int col) {
  terminal_->Type(text);
  ASSERT_TRUE(WaitScreen([&](const Snapshot& s) {
    return s.Text(kEntryRow, col, 1) == text.substr(text.size() - 1) &&
           (!s.cursor || s.cursor == Pos{kEntryRow, col + 1});
  })) << "\""
      << text << "\" did not echo at (" << kEntryRow << ", " << col << ")\n"
      << last_.Dump();
}

void Compat::ExpectModesAsBefore(const Snapshot& after) {
  std::string modes;
  for (const auto& [name, value] : after.modes) {
    modes.append(modes.empty() ? "" : ", ").append(name).append(" ").append(value);
    const auto was = before_.modes.find(name);
    EXPECT_TRUE(was != before_.modes.end() && was->second == value)
        << name << " was " << (was == before_.modes.end() ? "?" : was->second) << ", is " << value;
  }
  if (after.cursor_visible) {
    EXPECT_TRUE(*after.cursor_visible) << "the cursor was left hidden";
    modes += std::string(modes.empty() ? "" : ", ") + "cursor " + (*after.cursor_visible ? "shown" : "hidden");
  }
  Note("modes after", modes.empty() ? "not readable; line modes only" : modes);
}

// The program has ended with `status` and left the line modes as they were.
void Compat::ExpectEndedRestored(int status) {
  ASSERT_TRUE(WaitUntil([&] { return Exists(Run("status")); }, kGuard)) << "the menu did not end\n"
                                                                        << terminal_->Read().Dump();
  const std::string got = Trim(ReadFile(Run("status")));
  Note("exit status", got);
  EXPECT_EQ(got, std::to_string(status));
  EXPECT_EQ(ReadFile(Run("stty-after")), ReadFile(Run("stty-before"))) << "line modes changed";
  // The modes as the terminal itself reports them (DECRQM), where it answers.
  const std::string modes_before = Trim(ReadFile(Run("modes-before")));
  const std::string modes_after = Trim(ReadFile(Run("modes-after")));
  EXPECT_EQ(modes_after, modes_before) << "the terminal's modes changed";
  Note("DECRQM answers at the end", modes_after.empty() ? "none" : modes_after);
}

// Every cell of the terminal a blank whose background is the terminal's own
// (or one the terminal does not tell); empty when so, else the first that is
// not.
std::string NotBlankInOwnColours(const Snapshot& s) {
  for (int row = 1; row <= s.rows; ++row) {
    for (int col = 1; col <= s.cols; ++col) {
      const TermCell& c = s.At(row, col);
      if (c.code_point == U' ' && (c.bg.kind == Colour::Kind::Default || c.bg.kind == Colour::Kind::Unknown)) {
        continue;
      }
      return "(" + std::to_string(row) + ", " + std::to_string(col) + ") is " + Describe(c) + "\n";
    }
  }
  return {};
}

// The exit key and Enter end the program: status 0, the window blank in the
// terminal's own colours, the cursor home, the terminal's modes as before.
void Compat::Exits(Key key) {
  terminal_->Press(key);
  terminal_->Press(Key::Enter);
  ExpectEndedRestored(0);
  if (HasFatalFailure()) return;
  const bool cleared = WaitScreen(
      [&](const Snapshot& s) {
        return NotBlankInOwnColours(s).empty() && (!s.cursor || s.cursor == Pos{1, 1});
      },
      milliseconds(5000));
  EXPECT_TRUE(cleared) << NotBlankInOwnColours(last_) << last_.Dump();
  ExpectModesAsBefore(last_);
}

void Compat::Painted() {
  // A terminal read through an attached client may show the last cells a
  // moment after the key line: the comparison waits for them.
  const ScreenModel menu = e2e::PaintedMenu();
  WaitScreen([&](const Snapshot& s) { return Compare(s, menu).Same(); }, milliseconds(5000));
  const Comparison c = Compare(last_, menu);
  EXPECT_TRUE(c.Same()) << c.details << last_.Dump();
  Note(GetParam().scenario.truecolour ? "colours with COLORTERM=truecolor" : "colours without COLORTERM", c.Form());
  Note("cells whose colour is not readable", std::to_string(c.unreadable) + " of 2000");
  if (last_.read_from_client > 0) {
    Note("cells read from the attached client", std::to_string(last_.read_from_client));
  }
  if (GetParam().scenario.truecolour) {
    const fs::path shot = terminal_->Screenshot(KindName(GetParam().kind) + "-menu");
    if (!shot.empty()) Note("screenshot", shot.filename().string());
  }
  Exits();
}

void Compat::EntryAndReject() {
  TypeAndSee("9", kEntryCol);
  if (HasFatalFailure()) return;
  std::set<std::string> forms;
  EXPECT_NE(CheckColour(last_.At(kEntryRow, kEntryCol).fg, 15, forms), Verdict::Wrong) << "echo not white";
  EXPECT_NE(CheckColour(last_.At(kEntryRow, kEntryCol).bg, 0, forms), Verdict::Wrong) << "echo not on black";
  const int bells = last_.bells;
  terminal_->Press(Key::Enter);
  // Rejected: columns 14 to 17 blank on black, the cursor back at 15.
  ScreenModel model = e2e::PaintedMenu();
  model.Put(kEntryRow, 14, "    ", e2e::kBlueOnBlack);
  ASSERT_TRUE(WaitScreen([&](const Snapshot& s) {
    return Compare(s, model).Same() && (!s.cursor || s.cursor == Pos{kEntryRow, kEntryCol});
  })) << Compare(last_, model).details
      << last_.Dump();
  if (bells >= 0) {
    WaitScreen([&](const Snapshot& s) { return s.bells > bells; }, milliseconds(2000));
    Note("bells at the reject", std::to_string(last_.bells - bells));
  }
  TypeAndSee("3", kEntryCol);
  if (HasFatalFailure()) return;
  Exits();
}

void Compat::ExitKey() {
  const Key key = GetParam().scenario.key;
  TypeAndSee("3", kEntryCol);
  if (HasFatalFailure()) return;
  terminal_->Press(key);
  // The key typed nothing: the probe lands right after the 3, and goes again.
  TypeAndSee("#", kEntryCol + 1);
  if (HasFatalFailure()) return;
  terminal_->Press(Key::Backspace);
  ASSERT_TRUE(WaitScreen([&](const Snapshot& s) {
    return s.Text(kEntryRow, kEntryCol + 1, 1) == " " && (!s.cursor || s.cursor == Pos{kEntryRow, kEntryCol + 1});
  })) << last_.Dump();
  terminal_->Press(Key::Enter);
  ExpectEndedRestored(0);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitScreen([](const Snapshot& s) { return NotBlankInOwnColours(s).empty(); }, milliseconds(5000)))
      << KeyName(key) << " did not end the program at Enter, with the window blank in the terminal's own colours\n"
      << NotBlankInOwnColours(last_) << last_.Dump();
  ExpectModesAsBefore(last_);
}

void Compat::HandOff() {
  const std::string heading = "Session 3: The Three Gates";
  const int col = (e2e::kMenuCols - static_cast<int>(heading.size())) / 2 + 1;
  TypeAndSee("3", kEntryCol);
  if (HasFatalFailure()) return;
  terminal_->Press(Key::Enter);
  ASSERT_TRUE(WaitScreen([&](const Snapshot& s) {
    return s.Text(2, col, static_cast<int>(heading.size())) == heading;
  })) << "MKD3.SMD did not show its first screen\n"
      << last_.Dump();
  std::set<std::string> forms;
  EXPECT_EQ(CheckColour(last_.At(2, col).fg, 14, forms), Verdict::Right) << last_.At(2, col).fg.Describe();
  EXPECT_EQ(CheckColour(last_.At(2, col).bg, 1, forms), Verdict::Right) << last_.At(2, col).bg.Describe();
  Note("first screen of the session", "\"" + heading + "\" at (2, " + std::to_string(col) + "), yellow on blue");
  terminal_->Press(Key::F2);
  terminal_->Press(Key::Enter);
  ExpectEndedRestored(0);
  if (HasFatalFailure()) return;
  // The session cleared its screen for the shell.
  const bool cleared =
      WaitScreen([&](const Snapshot& s) { return NotBlankInOwnColours(s).empty(); }, milliseconds(5000));
  EXPECT_TRUE(cleared) << NotBlankInOwnColours(last_) << last_.Dump();
  ExpectModesAsBefore(last_);
}

void Compat::FailureReport() {
  const std::string report = "Error 53  at pgm-ctr: 624";
  TypeAndSee("3", kEntryCol);
  if (HasFatalFailure()) return;
  terminal_->Press(Key::Enter);
  ExpectEndedRestored(kFailureStatus);
  if (HasFatalFailure()) return;
  ScreenModel model = e2e::PaintedMenu();
  e2e::PutEntry(model, "3");
  const bool shown = WaitScreen(
      [&](const Snapshot& s) {
        return s.Text(22, 1, static_cast<int>(report.size())) == report && Compare(s, model, 21).Same();
      },
      milliseconds(5000));
  EXPECT_TRUE(shown) << Compare(last_, model, 21).details << last_.Dump();
  std::set<std::string> forms;
  EXPECT_EQ(CheckColour(last_.At(22, 1).fg, 7, forms), Verdict::Right) << last_.At(22, 1).fg.Describe();
  Note("report", "\"" + report + "\" on row 22");
  ExpectModesAsBefore(last_);
}

void Compat::Resize() {
  TypeAndSee("3", kEntryCol);
  if (HasFatalFailure()) return;
  terminal_->Resize(30, 100);
  ScreenModel model = e2e::PaintedMenu();
  e2e::PutEntry(model, "3");
  // Repainted at the top left, black around it.
  std::string around;
  const auto black_around = [&](const Snapshot& s) {
    around.clear();
    int wrong = 0;
    for (int row = 1; row <= s.rows; ++row) {
      for (int col = 1; col <= s.cols; ++col) {
        if (row <= e2e::kMenuRows && col <= e2e::kMenuCols) continue;
        const TermCell& c = s.At(row, col);
        std::set<std::string> forms;
        if (c.code_point == U' ' && CheckColour(c.bg, 0, forms) != Verdict::Wrong) continue;
        if (++wrong == 1) {
          around = "around the menu (" + std::to_string(row) + ", " + std::to_string(col) + ") is " + Describe(c);
        }
      }
    }
    if (wrong > 0) around += ", " + std::to_string(wrong) + " cells not blank on black\n";
    return wrong == 0;
  };
  ASSERT_TRUE(WaitScreen([&](const Snapshot& s) {
    return s.rows == 30 && s.cols == 100 && Compare(s, model).Same() && black_around(s) &&
           (!s.cursor || s.cursor == Pos{kEntryRow, kEntryCol + 1});
  })) << Compare(last_, model).details
      << around << last_.Dump();
  Note("resized to", "30 x 100: repainted at the top left, black around");
  Exits();
}

TEST_P(Compat, Runs) {
  WaitForMenu();
  if (HasFatalFailure()) return;
  switch (GetParam().scenario.body) {
    case Body::Painted: Painted(); break;
    case Body::EntryAndReject: EntryAndReject(); break;
    case Body::ExitKey: ExitKey(); break;
    case Body::HandOff: HandOff(); break;
    case Body::FailureReport: FailureReport(); break;
    case Body::Resize: Resize(); break;
  }
}

std::string TestName(const ::testing::TestParamInfo<Param>& info) {
  std::string kind;
  for (char c : KindName(info.param.kind)) {
    if (std::isalnum(static_cast<unsigned char>(c))) kind += c;
  }
  return kind + "_" + info.param.scenario.name;
}

INSTANTIATE_TEST_SUITE_P(Terminals, Compat, ::testing::ValuesIn(AllParams()), TestName);

// ---------------------------------------------------------------------------
// tmux's outer terminal: the menu inside tmux always sends 24-bit colour
// (tmux names itself); what reaches the terminal tmux is attached to depends
// on what tmux is told of that terminal. tmux 3.3a takes RGB from
// `terminal-features` (or the terminfo's Tc/RGB, or terminal-overrides), not
// from the client's COLORTERM: without it the colours arrive reduced to 256.

struct OuterCase {
  const char* name;
  TmuxOuter outer;
  bool exact;  // else the 256-colour approximations
};

std::ostream& operator<<(std::ostream& out, const OuterCase& c) { return out << c.name; }

class TmuxOuterColours : public ::testing::TestWithParam<OuterCase> {};

TEST_P(TmuxOuterColours, AreExactOnlyWithTheRgbFeature) {
  const OuterCase& c = GetParam();
  char name[] = "/tmp/mkd-terms-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const fs::path run = name;
  WriteFile((run / "run.sh").string(),
            "cd '" + run.string() +
                "' || exit 97\n"
                "unset COLORTERM\n"
                "i=0\n"
                "while [ \"$(stty size)\" != '25 80' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
                "'" +
                std::string(kMenuProgram) +
                "'\n"
                "exec sleep 3600\n");
  std::unique_ptr<Terminal> tmux = MakeTmux("tmux-256color", c.outer);
  try {
    tmux->Start({.script = run / "run.sh", .run_dir = run});
  } catch (const CannotStart& e) {
    fs::remove_all(run);
    GTEST_SKIP() << "tmux cannot start here: " << e.what();
  }
  // A glyph of the frame: light grey on blue.
  const ScreenModel menu = e2e::PaintedMenu();
  Pos grey_on_blue{0, 0};
  for (int row = 1; row <= e2e::kMenuRows && grey_on_blue.row == 0; ++row) {
    for (int col = 1; col <= e2e::kMenuCols; ++col) {
      if (menu.At(row, col).attribute == 0x17 && menu.At(row, col).glyph != ' ') {
        grey_on_blue = {row, col};
        break;
      }
    }
  }
  ASSERT_NE(grey_on_blue.row, 0);
  Snapshot outer;
  ASSERT_TRUE(WaitUntil(
      [&] {
        outer = tmux->ReadOuter();
        return outer.Text(23, 12, 24) == "Enter the Session Number" && outer.At(25, 10).code_point == U'E';
      },
      kGuard, milliseconds(20)))
      << outer.Dump();
  const TermCell& cell = outer.At(grey_on_blue.row, grey_on_blue.col);
  const Colour want_fg = c.exact ? Colour::Direct(0xAA, 0xAA, 0xAA) : Colour::Indexed(248);  // #A8A8A8
  const Colour want_bg = c.exact ? Colour::Direct(0x00, 0x00, 0xAA) : Colour::Indexed(19);   // #0000AF
  EXPECT_EQ(cell.fg.Describe(), want_fg.Describe()) << c.name << " at " << grey_on_blue.row << "," << grey_on_blue.col;
  EXPECT_EQ(cell.bg.Describe(), want_bg.Describe()) << c.name;
  tmux->Press(Key::F2);
  tmux->Press(Key::Enter);
  tmux.reset();
  if (!HasFailure()) fs::remove_all(run);
}

INSTANTIATE_TEST_SUITE_P(Terminals, TmuxOuterColours,
                         ::testing::Values(OuterCase{"RgbFeature", {",*:RGB", ""}, true},
                                           OuterCase{"NoFeature", {"", ""}, false},
                                           OuterCase{"NoFeatureColortermTruecolor", {"", "truecolor"}, false}),
                         [](const ::testing::TestParamInfo<OuterCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace mkd::terminals
