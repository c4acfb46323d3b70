// The pty harness against simple commands: what a shell prints must come out
// of libvterm cell by cell, libvterm's replies must reach the program, and the
// exit status and line modes must be the ones the command left.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "scratch_dir.h"

namespace mkd::e2e {
namespace {

// The script is a single argument to sh -c, so tests can use pipes and redirections, and $$ in a
// script names the shell that the harness started.
std::unique_ptr<PtySession> Shell(const std::string& script, const SessionOptions& options = {}) {
  return PtySession::Start({"/bin/sh", "-c", script}, options);
}

// Searches one row at a time, so text that wraps onto a second row is not found. Expected strings
// must fit within the terminal's width.
bool ScreenHas(const PtySession& s, const std::string& text) {
  for (int row = 1; row <= s.Rows(); ++row) {
    if (s.RowText(row).find(text) != std::string::npos) return true;
  }
  return false;
}

const ExitStatus kExitedZero{ExitStatus::Kind::Exited, 0, 0};

// ANSI and VGA number their colours with the red and blue bits swapped: ANSI blue is 4 but VGA
// blue is 1, while light grey is 7 in both. The backslashes are doubled so that the shell's
// printf, not the C++ compiler, turns the octal codes into bytes.
TEST(PtyHarness, CellsCarryGlyphColoursAndBlinkAsShown) {
  auto s = Shell(
      "printf '\\033[2J\\033[H"
      "\\033[34;47mB\\033[0m"                    // blue on light grey, indexed
      "\\033[5;38;2;1;2;3;48;2;4;5;6mZ\\033[0m"  // direct colour, blinking
      "\\342\\224\\200"                          // U+2500 in the default colours
      "\\033[7;31;42mR\\033[0m"                  // reverse video
      "\\033[1;33mY\\033[0m'");                  // bold yellow shows bright
  ASSERT_EQ(s->WaitExit(), kExitedZero) << s->ScreenDump();

  const ScreenCell b = s->Cell(1, 1);
  EXPECT_EQ(b.code_point, U'B');
  EXPECT_EQ(b.fg, VgaColour(1));
  EXPECT_EQ(b.bg, VgaColour(7));
  EXPECT_EQ(b.fg_index, 4);  // ANSI blue
  EXPECT_FALSE(b.blink);

  const ScreenCell z = s->Cell(1, 2);
  EXPECT_EQ(z.fg, (Rgb{1, 2, 3}));
  EXPECT_EQ(z.bg, (Rgb{4, 5, 6}));
  // A direct colour has no palette entry, so the index is -1 even though the RGB value is known.
  EXPECT_EQ(z.fg_index, -1);
  EXPECT_TRUE(z.blink);

  const ScreenCell line = s->Cell(1, 3);
  EXPECT_EQ(line.code_point, U'\u2500');
  EXPECT_EQ(line.cp437, 0xC4);
  EXPECT_TRUE(line.fg_default);
  EXPECT_TRUE(line.bg_default);
  EXPECT_EQ(line.bg, SessionOptions{}.default_bg);

  // SGR 31 and 42 ask for red on green, which are VGA 4 and 2. Reverse video swaps them, and the
  // cell reports the colours after the swap.
  const ScreenCell r = s->Cell(1, 4);
  EXPECT_TRUE(r.reverse);
  EXPECT_EQ(r.fg, VgaColour(2));  // green background shown as the glyph colour
  EXPECT_EQ(r.bg, VgaColour(4));

  // ANSI yellow 3 is VGA 6, and bold adds 8, which gives 14.
  EXPECT_EQ(s->Cell(1, 5).fg, VgaColour(14));
  EXPECT_EQ(s->Text(1, 1, 5), "BZ\u2500RY");
}

TEST(PtyHarness, AnswersQueriesFromTheCursorTheScreenLeft) {
  SessionOptions options;
  // The last sequence parks the cursor at row 5, column 7 before the program starts. The cursor
  // report must therefore read ESC [ 5 ; 7 R, the first six bytes expected below.
  options.screen_before = "\033[2J\033[Hprevious output\033[5;7H";
  // The reply is 6 bytes of cursor report and 7 of device attributes.
  auto s = Shell(
      "stty raw -echo; printf '\\033[6n\\033[c';"
      "r=$(dd bs=1 count=13 2>/dev/null | od -An -tx1 | tr -d '\\n');"
      "stty sane; printf '\\r\\nreply:%s' \"$r\"",
      options);
  ASSERT_EQ(s->WaitExit(), kExitedZero) << s->ScreenDump();
  EXPECT_EQ(s->Text(1, 1, 15), "previous output");
  EXPECT_TRUE(ScreenHas(*s, "reply: 1b 5b 35 3b 37 52 1b 5b 3f 31 3b 32 63")) << s->ScreenDump();
}

// "ready" is printed after the query, so once it shows, the query has already been read by the
// emulator. The script takes a single byte: 78 is the typed x, whereas a reply would have put 1b
// first.
TEST(PtyHarness, NeverAnsweringTerminalLeavesOnlyTheKeys) {
  SessionOptions options;
  options.replies = QueryReplies::Never;
  auto s = Shell(
      "stty raw -echo; printf '\\033[6nready';"
      "c=$(dd bs=1 count=1 2>/dev/null | od -An -tx1);"
      "stty sane; printf '\\r\\ngot:%s' \"$c\"",
      options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ScreenHas(p, "ready"); })) << s->ScreenDump();
  s->Send("x");
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_TRUE(ScreenHas(*s, "got: 78")) << s->ScreenDump();
}

TEST(PtyHarness, TypeAheadWaitsInTheInputQueue) {
  SessionOptions options;
  // The newline matters because a terminal in line mode hands over input only when a line is
  // complete. The check looks for "got:abc", since a bare "abc" could be the terminal's own echo.
  options.type_ahead = "abc\n";
  auto s = Shell("read line; printf 'got:%s' \"$line\"", options);
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_TRUE(ScreenHas(*s, "got:abc")) << s->ScreenDump();
}

TEST(PtyHarness, EnvironmentDirectoryAndSizeReachTheProgram) {
  const ScratchDir scratch("mkd-harness");
  const std::filesystem::path& dir = scratch.Path();
  SessionOptions options;
  options.rows = 50;
  options.cols = 132;
  // Removes the variable instead of emptying it: ${COLORTERM-unset} prints "unset" only for a
  // variable that does not exist.
  options.colorterm.reset();
  options.working_dir = dir;
  auto s = Shell("printf '%s|%s|%s|' \"$TERM\" \"${COLORTERM-unset}\" \"$(pwd)\"; stty size", options);
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_EQ(s->Rows(), 50);
  EXPECT_EQ(s->Cols(), 132);
  EXPECT_TRUE(ScreenHas(*s, "xterm-256color|unset|" + dir.string() + "|50 132")) << s->ScreenDump();
  std::filesystem::remove(dir);
}

TEST(PtyHarness, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 7", {ExitStatus::Kind::Exited, 7, 0}},
      {"kill -TERM $$", {ExitStatus::Kind::Signalled, -1, SIGTERM}},
  };
  for (const Case& c : cases) {
    auto s = Shell(c.script);
    EXPECT_EQ(s->WaitExit(), c.expected) << c.script;
  }

  // exec puts cat in the shell's own process, so the signal hits cat directly. With no input cat
  // would wait forever, which leaves SIGTERM as the cause of the end.
  auto s = Shell("printf ready; exec cat");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ScreenHas(p, "ready"); }));
  EXPECT_FALSE(s->Exited());
  s->SendSignal(SIGTERM);
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Signalled, -1, SIGTERM}));
}

TEST(PtyHarness, JobControlShellStopsAndContinuesTheProgram) {
  SessionOptions options;
  options.job_control = JobControl::Shell;
  // The exit code 7 belongs to the job, so the harness must report the job's status and not that
  // of the shell controlling it.
  auto s = Shell("printf ready; read x; printf 'got:%s' \"$x\"; exit 7", options);
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ScreenHas(p, "ready"); }));
  s->Send("\x1a");  // Ctrl-Z: the line discipline stops the foreground job
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return p.Stopped(); })) << s->ScreenDump();
  EXPECT_TRUE(s->WaitFor([](const PtySession& p) { return ScreenHas(p, "Stopped"); }));
  EXPECT_FALSE(s->Exited());
  // The job is resumed before the line is sent, because while it is stopped the shell holds the
  // foreground and could read the line as a command.
  s->Continue();
  s->Send("abc\n");
  EXPECT_EQ(s->WaitExit(), (ExitStatus{ExitStatus::Kind::Exited, 7, 0}));
  EXPECT_TRUE(ScreenHas(*s, "got:abc")) << s->ScreenDump();

  auto killed = Shell("printf ready; exec cat", options);
  ASSERT_TRUE(killed->WaitFor([](const PtySession& p) { return ScreenHas(p, "ready"); }));
  killed->SendSignal(SIGTERM);  // reaches the job, not the shell
  EXPECT_EQ(killed->WaitExit(), (ExitStatus{ExitStatus::Kind::Signalled, -1, SIGTERM}));
}

TEST(PtyHarness, LineModesAfterExit) {
  auto untouched = Shell("true");
  ASSERT_EQ(untouched->WaitExit(), kExitedZero);
  // Shows that line mode and echo are on at the start; otherwise clearing them in the second half
  // would change nothing and prove nothing.
  EXPECT_TRUE(untouched->TermiosBefore().c_lflag & ICANON);
  EXPECT_TRUE(untouched->TermiosBefore().c_lflag & ECHO);
  EXPECT_TRUE(SameLineModes(untouched->TermiosBefore(), untouched->TermiosAfterExit()))
      << DescribeLineModeDifference(untouched->TermiosBefore(), untouched->TermiosAfterExit());

  // stty changes the terminal itself, not the process, so the modes outlive the script and can be
  // compared after its exit.
  auto raw = Shell("stty -echo -icanon -ixon");
  ASSERT_EQ(raw->WaitExit(), kExitedZero);
  EXPECT_FALSE(SameLineModes(raw->TermiosBefore(), raw->TermiosAfterExit()));
  const std::string difference = DescribeLineModeDifference(raw->TermiosBefore(), raw->TermiosAfterExit());
  EXPECT_NE(difference.find("ICANON"), std::string::npos) << difference;
  EXPECT_NE(difference.find("ECHO"), std::string::npos) << difference;
  EXPECT_NE(difference.find("IXON"), std::string::npos) << difference;
}

TEST(PtyHarness, CursorPositionAndVisibility) {
  auto hidden = Shell("printf '\\033[?25l\\033[3;4H'");
  ASSERT_EQ(hidden->WaitExit(), kExitedZero);
  EXPECT_FALSE(hidden->CursorVisible());
  EXPECT_EQ(hidden->CursorPos(), (CellPos{3, 4}));

  // Hides the cursor first, so that its visibility comes from the show sequence and not from the
  // starting state.
  auto shown = Shell("printf '\\033[?25l\\033[?25h\\033[10;20H'");
  ASSERT_EQ(shown->WaitExit(), kExitedZero);
  EXPECT_TRUE(shown->CursorVisible());
  EXPECT_EQ(shown->CursorPos(), (CellPos{10, 20}));
}

TEST(PtyHarness, ResizeReachesTheEmulatorAndThePty) {
  // read holds the script until the new size is set. Rows() and Cols() then check the emulator,
  // and stty size checks what the kernel holds for the pty.
  auto s = Shell("printf ready; read x; stty size");
  ASSERT_TRUE(s->WaitFor([](const PtySession& p) { return ScreenHas(p, "ready"); }));
  s->Resize(30, 100);
  s->Send("\n");
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_EQ(s->Rows(), 30);
  EXPECT_EQ(s->Cols(), 100);
  EXPECT_TRUE(ScreenHas(*s, "30 100")) << s->ScreenDump();
}

TEST(PtyHarness, BellsAreCounted) {
  auto s = Shell("printf '\\a\\a\\a'");
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_EQ(s->BellCount(), 3);
}

// The numbers and their newlines come to about 109,000 bytes, so output may still be queued when
// the program ends. The final newline scrolls once more, leaving 20000 on row 24 and the cursor on
// row 25.
TEST(PtyHarness, AllOutputIsReadBeforeTheExitIsReported) {
  auto s = Shell("seq 1 20000");
  ASSERT_EQ(s->WaitExit(), kExitedZero);
  EXPECT_EQ(s->Text(24, 1, 6), "20000 ") << s->ScreenDump();
  EXPECT_EQ(s->CursorPos(), (CellPos{25, 1}));
}

// The condition is never true, so WaitFor has to return false. The screen stays readable after the
// program has ended.
TEST(PtyHarness, WaitForGivesUpWhenTheProgramHasEnded) {
  auto s = Shell("printf done");
  EXPECT_FALSE(s->WaitFor([](const PtySession&) { return false; }));
  EXPECT_TRUE(s->Exited());
  EXPECT_EQ(s->Text(1, 1, 4), "done");
}

TEST(PtyHarness, StartReportsAProgramThatCannotRun) {
  // A failed start surfaces as an exception from Start, not as a session with an odd exit status.
  EXPECT_THROW(PtySession::Start({"/nonexistent/program"}, {}), std::runtime_error);
}

TEST(Cp437, EveryByteRoundTripsThroughItsGlyph) {
  // The counter is an int because an 8-bit one would wrap to 0 after 255 and never end the loop.
  // The round trip also proves that no two of these bytes share a code point.
  for (int byte = 1; byte < 256; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(Cp437FromCodePoint(CodePointFromCp437(b)), b) << "byte 0x" << std::hex << byte;
  }
  // Box drawing the menu uses; from the code page's published Unicode mapping.
  EXPECT_EQ(Cp437FromCodePoint(U'\u250C'), 0xDA);
  EXPECT_EQ(Cp437FromCodePoint(U'\u2502'), 0xB3);
  EXPECT_EQ(Cp437FromCodePoint(U'\u2554'), 0xC9);
  EXPECT_EQ(Cp437FromCodePoint(U'\u255D'), 0xBC);
  EXPECT_EQ(Cp437FromCodePoint(U'\u03B2'), 0xE1);  // the kernel's choice for 0xE1
  // A character outside the code page gives no value instead of a substitute byte.
  EXPECT_EQ(Cp437FromCodePoint(U'\u4E00'), std::nullopt);
}

}  // namespace
}  // namespace mkd::e2e
