// A quiz: each question waits for its answer on the entry line. A right
// answer goes on to the next question; any other beeps and asks again.
// F2, then Enter, ends the program at any question.
#include <cstddef>
#include <string>

#include "session_module.hpp"

namespace {

using mkd::session::LineEnd;
using mkd::session::PromptMark;
using mkd::session::SessionConsole;

constexpr std::int16_t kQuestionRow = 6, kAnswerRow = 8, kRemarkRow = 10, kColumn = 6;

// Row `row` blank in the current colour, the cursor at its start.
void BlankRow(SessionConsole& console, std::int16_t row) {
  console.MoveCursor(row, 1);
  console.PutText(std::string(80, ' '));
  console.MoveCursor(row, kColumn);
}

void Quiz(SessionConsole& console) {
  console.ArmExitKey();  // F2 ends the program; "EXIT" on the key line
  // The texts file: a title, then each question followed by its answer.
  const std::size_t questions = (console.TextCount() - 1) / 2;
  int wrong = 0;
  for (std::size_t q = 0; q < questions; ++q) {
    console.SetColour(15, 1);  // white on blue
    console.ClearScreen();     // rows 1-24: the key line stays
    console.MoveCursor(2, kColumn);
    console.SetColour(14, 1);  // yellow on blue
    console.PutText(std::string(console.Text(0)) + "  -  question " + std::to_string(q + 1) + " of " +
                    std::to_string(questions));
    console.SetColour(15, 1);
    console.MoveCursor(kQuestionRow, kColumn);
    console.PutText(console.Text(1 + 2 * q));
    for (;;) {
      BlankRow(console, kAnswerRow);
      console.ReadEntryLine("Your answer", PromptMark::Shown, LineEnd::Suppressed);
      console.CheckTraps();  // a press of F2 during the entry ends it here
      // The first field: blanks before it are skipped, "a, b" gives "a".
      if (console.TextEquals(console.NextField(), console.Text(2 + 2 * q))) break;
      ++wrong;
      console.Beep();
      BlankRow(console, kRemarkRow);
      console.PutText("Not quite. Try again, or F2 and Enter to stop.");
    }
  }
  console.SetColour(15, 1);
  console.ClearScreen();
  console.MoveCursor(kQuestionRow, kColumn);
  console.PutText("All " + std::to_string(questions) + " answered, " + std::to_string(wrong) + " wrong tries.");
  console.MoveCursor(kAnswerRow, kColumn);
  console.ReadEntryLine("Press Enter to end.", PromptMark::Suppressed, LineEnd::Suppressed);
  console.CheckTraps();
  // Blank for the shell: the program ends when the session returns.
  console.SetColour(7, 0);
  console.ClearScreen();
}

}  // namespace

MKD_SESSION_MODULE(Quiz)
