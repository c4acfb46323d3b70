// The built menu in a pseudo-terminal with libvterm at the other end: one
// table of scenarios, each a short script of keys and expectations, run by
// one runner.
//
// Every scenario first waits for the menu to sit in its entry box and checks
// the painted screen cell by cell. The expected 80 x 25 picture is built in
// menu_picture.h from the menu's layout (banner, heading, session grid, entry
// box, prompt bar, key line). Colours are the VGA
// palette: the emulator's indexed colours 0-15 are set to it, so the
// 16-colour and the direct-colour paths must come out the same.
//
// A blank cell's glyph colour and blink cannot be seen, so blanks are
// compared by glyph and background only.
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "menu_steps.h"
#include "pty_harness.h"
#include "scratch_dir.h"

namespace mkd::e2e {
namespace {

namespace fs = std::filesystem;

const char* const kMenuProgram = MKD_MENU_PROGRAM;
const char* const kModuleDir = MKD_MODULE_DIR;

Rgb Foreground(std::uint8_t attribute) { return VgaColour(attribute & 0x0F); }
Rgb Background(std::uint8_t attribute) { return VgaColour((attribute >> 4) & 0x07); }

std::string Describe(const ScreenCell& c) {
  std::ostringstream out;
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.code_point));
  out << code;
  if (c.code_point > 0x20 && c.code_point < 0x7F) out << " '" << static_cast<char>(c.code_point) << '\'';
  out << " fg " << c.fg << " bg " << c.bg << (c.blink ? " blink" : "");
  return out.str();
}

// Every cell of the model's rows 1-25 (but `skipped_row`) and columns
// 1-width; empty when all agree, else the first mismatches.
std::string Differences(const PtySession& s, const ScreenModel& m, int skipped_row = 0) {
  std::ostringstream out;
  int count = 0;
  for (int row = 1; row <= kMenuRows; ++row) {
    if (row == skipped_row) continue;
    for (int col = 1; col <= m.Cols(); ++col) {
      const ExpectedCell& want = m.At(row, col);
      const ScreenCell got = s.Cell(row, col);
      const bool blank = want.glyph == ' ';
      const bool same =
          got.cp437 == want.glyph && got.bg == Background(want.attribute) &&
          (blank || (got.fg == Foreground(want.attribute) && got.blink == ((want.attribute & 0x80) != 0)));
      if (same) continue;
      if (++count <= 12) {
        char want_text[40];
        std::snprintf(want_text, sizeof want_text, "byte 0x%02X attribute 0x%02X", want.glyph, want.attribute);
        out << CellPos{row, col} << " want " << want_text << ", got " << Describe(got) << '\n';
      }
    }
  }
  if (count > 12) out << "... " << count << " cells differ\n";
  return out.str();
}

// ---------------------------------------------------------------------------
// The terminals

enum class Terminal {
  Truecolour80x25,
  SixteenColour80x25,  // COLORTERM unset, answers no colour question (no DECRQSS, no XTGETTCAP)
  Silent80x25,         // never answers a query
  SilentNoColorterm,   // never answers, COLORTERM unset
  TellsItsPen,         // COLORTERM unset; libvterm's own answers: DECRQSS gives the 24-bit pen back
  TellsRgbCapability,  // COLORTERM unset; XTGETTCAP says RGB, nothing else tells
  AnswersAsTmux,       // COLORTERM unset; XTVERSION and DA2 of tmux, no DCS answers
  InsideGnuScreen,     // TERM=screen.xterm-256color; DA2 of screen
  Large50x132,         // showing a previous session: "old~" on green
};

// libvterm's answers with every DCS string (DECRQSS, XTGETTCAP, XTVERSION)
// taken out, and its DA2 (`CSI > 0;100;0 c`) replaced by `da2`.
std::string AnswersWithoutStrings(std::string_view replies, std::string_view da2 = "\033[>0;100;0c") {
  std::string out;
  for (std::size_t i = 0; i < replies.size();) {
    if (replies.substr(i, 2) == "\033P") {
      const std::size_t end = replies.find("\033\\", i);
      i = end == std::string_view::npos ? replies.size() : end + 2;
    } else if (replies.substr(i).starts_with("\033[>0;100;0c")) {
      out += da2;
      i += std::string_view("\033[>0;100;0c").size();
    } else {
      out += replies[i++];
    }
  }
  return out;
}

enum class Colours { Direct, Indexed, Either };

// How the menu must draw on each terminal.
Colours ColoursOn(Terminal terminal) {
  switch (terminal) {
    case Terminal::SixteenColour80x25:
    case Terminal::SilentNoColorterm:
    case Terminal::InsideGnuScreen: return Colours::Indexed;
    case Terminal::Truecolour80x25:
    case Terminal::TellsItsPen:
    case Terminal::TellsRgbCapability:
    case Terminal::AnswersAsTmux: return Colours::Direct;
    default: return Colours::Either;
  }
}

SessionOptions OptionsFor(Terminal terminal) {
  SessionOptions o;
  switch (terminal) {
    case Terminal::Truecolour80x25: break;
    case Terminal::SixteenColour80x25:
      o.colorterm.reset();
      o.answer_as = [](std::string_view replies) { return AnswersWithoutStrings(replies); };
      break;
    case Terminal::Silent80x25: o.replies = QueryReplies::Never; break;
    case Terminal::SilentNoColorterm:
      o.colorterm.reset();
      o.replies = QueryReplies::Never;
      break;
    case Terminal::TellsItsPen: o.colorterm.reset(); break;
    case Terminal::TellsRgbCapability:
      o.colorterm.reset();
      o.answer_as = [](std::string_view replies) {
        std::string out = AnswersWithoutStrings(replies);
        // Answered where libvterm answered DA2: after the DCS questions.
        const std::size_t da2 = out.find("\033[>");
        if (da2 != std::string::npos) out.insert(da2, "\033P1+r524742=38\033\\");
        return out;
      };
      break;
    case Terminal::AnswersAsTmux:
      o.colorterm.reset();
      o.term = "tmux-256color";
      o.answer_as = [](std::string_view replies) {
        return AnswersWithoutStrings(replies, "\033P>|tmux 3.3a\033\\\033[>84;0;0c");
      };
      break;
    case Terminal::InsideGnuScreen:
      o.colorterm.reset();
      o.term = "screen.xterm-256color";
      o.answer_as = [](std::string_view replies) {
        // GNU screen writes the contents of a DCS string to the terminal
        // around it, where they would show: here, a DECRQSS the menu sent
        // comes back as typed text, and so shows in the entry box.
        if (replies.find("\033P1$r") != std::string_view::npos) return std::string("DCS-SHOWN");
        return AnswersWithoutStrings(replies, "\033[>83;40900;0c");
      };
      break;
    case Terminal::Large50x132: {
      o.rows = 50;
      o.cols = 132;
      o.screen_before = "\033[2J";
      for (int row = 1; row <= 50; ++row) {
        o.screen_before += "\033[" + std::to_string(row) + ";1H\033[33;42m";
        for (int i = 0; i < 132 / 4; ++i) o.screen_before += "old~";
      }
      o.screen_before += "\033[0m\033[37;90H";
      break;
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Steps

// One typed step each; a scenario is a list of them.
namespace step {
struct Type {
  std::string bytes;  // sent as they are
};
struct Synced {
  int column;  // all keys so far were read, and the entry cursor is at this column
};
struct Rejected {
  std::string typed;  // was rejected: blanked, and the menu waits again
};
struct Beeps {
  int count;  // beeps so far
};
struct Resize {
  int rows;
  int columns;
};
struct Signal {
  int number;  // sent to the menu
};
struct Exits {};  // the exit key's end: blank in the terminal's own colours, cursor (1, 1), status 0
struct Reports {
  std::string entry;   // ended with
  std::string report;  // the failure report, then
  std::string words;   // the stderr line, status 1; "{dir}" stands for the directory the menu runs in
};
struct HandsOff {
  std::string entry;  // handed off to
  int session;
};
struct Stops {};  // the job stopped and gave the terminal back as it was
struct Resumes {
  std::string entry;  // continued as the shell's `fg`, it shows the menu again with this entry
};
}  // namespace step

using Step = std::variant<step::Type, step::Synced, step::Rejected, step::Beeps, step::Resize, step::Signal,
                          step::Exits, step::Reports, step::HandsOff, step::Stops, step::Resumes>;

Step Type(std::string_view bytes) { return step::Type{std::string(bytes)}; }
Step F2(F2Form form = F2Form::Xterm) { return Type(F2Bytes(form)); }
Step Enter() { return Type("\r"); }
Step SyncedAt(int col) { return step::Synced{col}; }
Step RejectedAfter(std::string typed) { return step::Rejected{std::move(typed)}; }
Step BeepsSoFar(int count) { return step::Beeps{count}; }
Step ResizeTo(int rows, int cols) { return step::Resize{rows, cols}; }
Step SendSignal(int signal_number) { return step::Signal{signal_number}; }
Step Exits() { return step::Exits{}; }
Step Reports(std::string entry, std::string report, std::string words) {
  return step::Reports{std::move(entry), std::move(report), std::move(words)};
}
Step HandsOff(std::string entry, int session) { return step::HandsOff{std::move(entry), session}; }
Step Stops() { return step::Stops{}; }
Step Resumes(std::string entry) { return step::Resumes{std::move(entry)}; }

struct Scenario {
  std::string name{};
  std::vector<Step> steps{};
  Terminal terminal = Terminal::Truecolour80x25;
  Modules modules = Modules::Samples;
  std::string type_ahead{};      // typed before the program started
  std::string entry_at_start{};  // what the type-ahead puts into the first entry
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

std::vector<Scenario> Scenarios() {
  const std::vector<Step> exit_now = {F2(), Enter(), Exits()};
  // clang-format off
  std::vector<Scenario> table = {
      // The painted screen on each kind of terminal, then the exit key.
      {.name = "PaintedTruecolour", .steps = exit_now},
      {.name = "PaintedSixteenColours", .steps = exit_now,
       .terminal = Terminal::SixteenColour80x25},
      {.name = "PaintedWithoutQueryReplies", .steps = exit_now,
       .terminal = Terminal::Silent80x25},
      // Without COLORTERM the terminal's answers decide the colours.
      {.name = "PaintedSilentWithoutColorterm", .steps = exit_now,
       .terminal = Terminal::SilentNoColorterm},
      {.name = "PaintedTruecolourByItsPenReport", .steps = exit_now,
       .terminal = Terminal::TellsItsPen},
      {.name = "PaintedTruecolourByItsRgbCapability", .steps = exit_now,
       .terminal = Terminal::TellsRgbCapability},
      {.name = "PaintedTruecolourInsideTmux", .steps = exit_now,
       .terminal = Terminal::AnswersAsTmux},
      {.name = "PaintedInsideGnuScreenWithoutStrings", .steps = exit_now,
       .terminal = Terminal::InsideGnuScreen},
      {.name = "PaintedOverOldContentOfALargerTerminal", .steps = exit_now,
       .terminal = Terminal::Large50x132},

      // The selection table is MenuTest.SelectionTable's; here one hand-off
      // and one rejection (with its beep) on a real terminal.
      {.name = "Entry3HandsOff", .steps = {Type("3\r"), HandsOff("3", 3)}},
      {.name = "TrailingBlankRejected",
       .steps = {Type("3 \r"), RejectedAfter("3 "), BeepsSoFar(1), F2(), Enter(), Exits()}},

      // The exit key.
      {.name = "F2DuringEntryIsInvisibleAndWinsAtEnter",
       .steps = {Type("3"), F2(), SyncedAt(16), Enter(), Exits(), BeepsSoFar(0)}},
      {.name = "F2OnEmptyEntryEndsWithoutBeep", .steps = {F2(), Enter(), Exits(), BeepsSoFar(0)}},
      {.name = "F2HeldDownEndsOnce",
       .steps = {Type("3"), Type([] {
                   std::string held;
                   for (int i = 0; i < 60; ++i) held += F2Bytes(F2Form::Xterm);
                   return held;
                 }()),
                 SyncedAt(16), Enter(), Exits(), BeepsSoFar(0)}},
      // Before the trap is set F2 is an ordinary key: it types its label.
      {.name = "F2BeforeStartTypesExit",
       .steps = {Enter(), RejectedAfter("EXIT"), F2(), Enter(), Exits()},
       .type_ahead = std::string(F2Bytes(F2Form::Xterm)),
       .entry_at_start = "EXIT"},

      // Failure reports.
      {.name = "MissingModuleReported",
       .steps = {Type("3\r"), Reports("3", "Error 53  at pgm-ctr: 624 ", "MKD3.SMD: no such file in {dir}")},
       .modules = Modules::None},
      {.name = "PlainTextModuleReported",
       .steps = {Type("1\r"), Reports("1", "Error 206  at pgm-ctr: 548 ", "MKD1.SMD: not a session module")},
       .modules = Modules::PlainTextMkd1},

      // The terminal through other events (the endings by signal are the
      // reliability file's end table).
      {.name = "ResizeKeepsTheMenu",
       .steps = {Type("3"), ResizeTo(30, 100), SyncedAt(16), F2(), Enter(), Exits()}},
      {.name = "SuspendedByKillAndResumed",
       .steps = {Type("3"), SyncedAt(16), SendSignal(SIGTSTP), Stops(), Resumes("3"),
                 SyncedAt(16), F2(), Enter(), Exits()}},
  };
  // clang-format on

  // Every terminal's F2: during an entry, then Enter ends the program.
  for (F2Form form : AllF2Forms()) {
    // "xterm Shift CSI 1;2Q" becomes ExitKeyXtermShiftCSI12Q.
    std::string name = "ExitKey";
    bool word_start = true;
    for (char c : F2FormName(form)) {
      const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (alnum) {
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      }
      word_start = !alnum;
    }
    table.push_back({.name = name, .steps = {Type("3"), F2(form), SyncedAt(16), Enter(), Exits()}});
  }

  // Break, quit, suspend and flow-control keys end nothing and type nothing.
  const std::pair<const char*, const char*> controls[] = {
      {"CtrlC", "\x03"}, {"CtrlBackslash", "\x1c"}, {"CtrlZ", "\x1a"}, {"CtrlS", "\x13"}, {"CtrlQ", "\x11"},
  };
  for (const auto& [name, byte] : controls) {
    table.push_back(
        {.name = std::string(name) + "EndsNothing",
         .steps = {Type("3"), Type(byte), SyncedAt(16), Type("\x7f"), SyncedAt(15), F2(), Enter(), Exits()}});
  }
  return table;
}

// ---------------------------------------------------------------------------
// The runner

class MenuScenario : public ::testing::TestWithParam<Scenario> {
 protected:
  void WaitForMenu();
  void CheckPainted();
  void Run(const Step& step) {
    std::visit([this](const auto& typed) { RunStep(typed); }, step);
  }
  void RunStep(const step::Type& step);
  void RunStep(const step::Synced& step);
  void RunStep(const step::Rejected& step);
  void RunStep(const step::Beeps& step);
  void RunStep(const step::Resize& step);
  void RunStep(const step::Signal& step);
  void RunStep(const step::Exits& step);
  void RunStep(const step::Reports& step);
  void RunStep(const step::HandsOff& step);
  void RunStep(const step::Stops& step);
  void RunStep(const step::Resumes& step);
  void Synced(int col);
  void ExpectTerminalRestored();

  std::unique_ptr<PtySession> s_;
  ScreenModel model_;  // what rows 1-25 should show now, at 80 columns
  std::string dir_;    // where the menu runs
};

void MenuScenario::WaitForMenu() {
  const Scenario& sc = GetParam();
  const int entry_col = kEntryCol + static_cast<int>(sc.entry_at_start.size());
  ASSERT_TRUE(e2e::WaitForMenu(*s_, entry_col));
}

void MenuScenario::CheckPainted() {
  const Scenario& sc = GetParam();
  PutEntry(model_, sc.entry_at_start);
  EXPECT_EQ(Differences(*s_, model_), "") << s_->ScreenDump();
  const Colours colours = ColoursOn(sc.terminal);
  if (colours != Colours::Either) {
    // A terminal that neither the environment nor its answers showed to
    // have direct colour gets the sixteen indexed colours only: 24-bit or
    // 256-colour SGR would show wrong there. One that did gets the exact
    // VGA colours as 24-bit values.
    int wrong = 0;
    for (int row = 1; row <= kMenuRows; ++row) {
      for (int col = 1; col <= kMenuCols; ++col) {
        const ScreenCell c = s_->Cell(row, col);
        const bool indexed = c.fg_index >= 0 && c.fg_index <= 15 && c.bg_index >= 0 && c.bg_index <= 15;
        const bool direct = c.fg_index == -1 && c.bg_index == -1;
        if (colours == Colours::Indexed ? !indexed : !direct) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << (colours == Colours::Indexed ? "cells not in the sixteen indexed colours"
                                                        : "cells not in direct colour");
  }
  if (sc.terminal == Terminal::Large50x132) {
    // Inside the menu's 80 x 25 the comparison above leaves no room for the
    // old screen; around it nothing may show either: no glyph, no green.
    int old_cells = 0;
    for (int row = 1; row <= s_->Rows(); ++row) {
      for (int col = 1; col <= s_->Cols(); ++col) {
        if (row <= kMenuRows && col <= kMenuCols) continue;
        const ScreenCell c = s_->Cell(row, col);
        if (c.code_point != U' ' || c.bg == VgaColour(2)) ++old_cells;
      }
    }
    EXPECT_EQ(old_cells, 0) << "cells around the menu still show the old screen\n" << s_->ScreenDump();
  }
}

// Proves every key sent so far has been read: a probe character must echo at
// the entry column, and Backspace must take it away again.
void MenuScenario::Synced(int col) {
  s_->Send("#");
  ASSERT_TRUE(s_->WaitFor([&](const PtySession& s) {
    return (s.Cell(kEntryRow, col).code_point == U'#' && AtEntry(s, col + 1)) || s.Stopped();
  })) << "the probe did not echo at "
      << CellPos{kEntryRow, col} << '\n'
      << s_->ScreenDump();
  ASSERT_FALSE(s_->Stopped()) << "the menu was stopped\n" << s_->ScreenDump();
  s_->Send("\x7f");
  ASSERT_TRUE(s_->WaitFor([&](const PtySession& s) {
    return s.Cell(kEntryRow, col).code_point == U' ' && AtEntry(s, col);
  })) << "Backspace did not take the probe back\n"
      << s_->ScreenDump();
  model_.Put(kEntryRow, col, " ", kWhiteOnBlack);
}

void MenuScenario::ExpectTerminalRestored() { e2e::ExpectTerminalRestored(*s_); }

// The exit of every end that succeeds.
const ExitStatus kExitedZero{ExitStatus::Kind::Exited, 0, 0};

void MenuScenario::RunStep(const step::Type& step) { s_->Send(step.bytes); }

void MenuScenario::RunStep(const step::Synced& step) { Synced(step.column); }

void MenuScenario::RunStep(const step::Rejected& step) {
  // The typed text was echoed from column 15 in white on black; the reject
  // path blanks columns 14 to 17 in blue on black and repairs nothing else.
  PutEntry(model_, step.typed);
  model_.Put(kEntryRow, 14, "    ", kBlueOnBlack);
  Synced(kEntryCol);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Differences(*s_, model_), "") << "after rejecting \"" << step.typed << "\"\n" << s_->ScreenDump();
}

void MenuScenario::RunStep(const step::Beeps& step) {
  // A beep may reach the terminal after the screen work that follows it.
  if (step.count > 0) {
    s_->WaitFor([&](const PtySession& s) { return s.BellCount() >= step.count; });
  }
  EXPECT_EQ(s_->BellCount(), step.count);
}

void MenuScenario::RunStep(const step::Resize& step) { s_->Resize(step.rows, step.columns); }

void MenuScenario::RunStep(const step::Signal& step) { s_->SendSignal(step.number); }

void MenuScenario::RunStep(const step::Exits&) {
  // The shell finds an empty window in its own colours, not in the PC's
  // black: on this light terminal a black end would show.
  ASSERT_EQ(s_->WaitExit(), kExitedZero) << s_->ScreenDump();
  EXPECT_EQ(NotBlankInOwnColours(*s_), "") << "after the exit\n" << s_->ScreenDump();
  EXPECT_EQ(s_->CursorPos(), (CellPos{1, 1}));
  ExpectTerminalRestored();
}

void MenuScenario::RunStep(const step::Reports& step) {
  // The report stays as it stands; after the give-back the plain words
  // (stderr is the terminal here) take row 23, cleared to its end in the
  // terminal's own colours, and the shell's prompt would come on row 24.
  ASSERT_EQ(s_->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 1, 0})) << s_->ScreenDump();
  PutEntry(model_, step.entry);
  model_.Put(22, 1, step.report, kGreyOnBlack);
  model_.Fill(25, 1, kMenuCols, ' ', kGreyOnBlack);
  EXPECT_EQ(Differences(*s_, model_, 23), "") << s_->ScreenDump();
  EXPECT_EQ(s_->Text(22, 1, static_cast<int>(step.report.size())), step.report);
  std::string words = "malkoridan-menu: " + step.words;
  if (const auto at = words.find("{dir}"); at != std::string::npos) words.replace(at, 5, dir_);
  const int length = static_cast<int>(words.size());
  EXPECT_EQ(s_->Text(23, 1, length), words) << s_->ScreenDump();
  for (int col = length + 1; col <= kMenuCols; ++col) {
    const ScreenCell c = s_->Cell(23, col);
    EXPECT_TRUE(c.code_point == U' ' && c.bg_default) << "row 23, column " << col << ": " << Describe(c);
  }
  EXPECT_EQ(s_->CursorPos(), (CellPos{24, 1}));
  ExpectTerminalRestored();
}

void MenuScenario::RunStep(const step::HandsOff& step) {
  // The sample module shows its session's heading, centred on row 2 in
  // yellow on blue, on a screen of its own; its F2 ends the program.
  const Session& session = SessionTable.at(static_cast<std::size_t>(step.session - 1));
  const std::string heading = "Session " + std::to_string(session.number) + ": " + std::string(session.title);
  const int length = static_cast<int>(heading.size());
  const int col = (kMenuCols - length) / 2 + 1;
  ASSERT_TRUE(s_->WaitFor([&](const PtySession& s) { return s.Text(2, col, length) == heading; }))
      << "entry \"" << step.entry << "\" did not start MKD" << step.session << ".SMD\n"
      << s_->ScreenDump();
  EXPECT_EQ(s_->Cell(2, col).fg, VgaColour(14));
  EXPECT_EQ(s_->Cell(2, col).bg, VgaColour(1));
  s_->SendF2(F2Form::Xterm);
  s_->Send("\r");
  ASSERT_EQ(s_->WaitExit(), kExitedZero) << s_->ScreenDump();
  // The session cleared its screen for the shell: an empty window in the
  // terminal's own colours.
  EXPECT_EQ(NotBlankInOwnColours(*s_), "") << "after the session's end\n" << s_->ScreenDump();
  EXPECT_EQ(s_->CursorPos(), (CellPos{1, 1}));
  ExpectTerminalRestored();
}

void MenuScenario::RunStep(const step::Stops&) {
  ASSERT_TRUE(s_->WaitFor([](const PtySession& s) { return s.Stopped() || s.Exited(); }));
  ASSERT_TRUE(s_->Stopped()) << s_->ScreenDump();
  EXPECT_TRUE(SameLineModes(s_->TermiosBefore(), s_->TermiosNow()))
      << "while stopped: " << DescribeLineModeDifference(s_->TermiosBefore(), s_->TermiosNow());
  EXPECT_TRUE(s_->CursorVisible()) << "the cursor was left hidden for the shell";
}

void MenuScenario::RunStep(const step::Resumes& step) {
  // The shell wrote its notice over the screen; the menu paints it again.
  s_->Continue();
  PutEntry(model_, step.entry);
  const int col = kEntryCol + static_cast<int>(step.entry.size());
  EXPECT_TRUE(s_->WaitFor([&](const PtySession& s) { return AtEntry(s, col) && Differences(s, model_).empty(); }))
      << Differences(*s_, model_) << s_->ScreenDump();
}

TEST_P(MenuScenario, Runs) {
  const Scenario& sc = GetParam();
  ScratchDir dir{"mkd-e2e"};
  InstallModules(sc.modules, kModuleDir, dir.Path());
  SessionOptions options = OptionsFor(sc.terminal);
  // Started as from an interactive shell, so that stop signals act as for a user.
  options.job_control = JobControl::Shell;
  options.working_dir = dir.Path();
  options.type_ahead = sc.type_ahead;
  // A light theme (dark grey on near-white), so that an end that leaves
  // the PC's black behind cannot pass for the terminal's own colours.
  options.default_fg = {0x30, 0x30, 0x30};
  options.default_bg = {0xF6, 0xF4, 0xEE};
  model_ = PaintedMenu();
  dir_ = dir.Path().string();

  s_ = PtySession::Start({kMenuProgram}, options);
  WaitForMenu();
  if (HasFatalFailure()) return;
  CheckPainted();
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    Run(sc.steps[i]);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(s_->Exited()) << "the scenario left the menu running";
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuScenario, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param) { return param.param.name; });

}  // namespace
}  // namespace mkd::e2e
