// A quiz: each question waits for its answer on the entry line. A right
// answer goes on to the next question; any other beeps and asks again.
// F2, then Enter, ends the program at any question.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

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

struct Question {
  std::string text, answer;
};

void Quiz(SessionConsole& console) {
  console.ArmExitKey();  // F2 ends the program; "EXIT" on the key line
  // The texts file: a title, then each question followed by its answer.
  std::vector<Question> questions;
  for (std::size_t i = 1; i + 1 < console.TextCount(); i += 2) {
    questions.push_back({std::string(console.Text(i)), std::string(console.Text(i + 1))});
  }
  const std::string title(console.Text(0));
  int wrong = 0;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    console.SetColour(15, 1);  // white on blue
    console.ClearScreen();     // rows 1-24: the key line stays
    console.MoveCursor(2, kColumn);
    console.SetColour(14, 1);  // yellow on blue
    char heading[81];
    std::snprintf(heading, sizeof heading, "%s  -  question %zu of %zu", title.c_str(), q + 1, questions.size());
    console.PutText(heading);
    console.SetColour(15, 1);
    console.MoveCursor(kQuestionRow, kColumn);
    console.PutText(questions[q].text);
    for (;;) {
      BlankRow(console, kAnswerRow);
      console.ReadEntryLine("Your answer", PromptMark::Shown, LineEnd::Suppressed);
      console.CheckTraps();  // a press of F2 during the entry ends it here
      // The first field: blanks before it are skipped, "a, b" gives "a".
      if (console.TextEquals(console.NextField(), questions[q].answer)) break;
      ++wrong;
      console.Beep();
      BlankRow(console, kRemarkRow);
      console.PutText("Not quite. Try again, or F2 and Enter to stop.");
    }
  }
  console.SetColour(15, 1);
  console.ClearScreen();
  console.MoveCursor(kQuestionRow, kColumn);
  console.PutText("All " + std::to_string(questions.size()) + " answered, " + std::to_string(wrong) + " wrong tries.");
  console.MoveCursor(kAnswerRow, kColumn);
  console.ReadEntryLine("Press Enter to end.", PromptMark::Suppressed, LineEnd::Suppressed);
  console.CheckTraps();
  // Blank for the shell: the program ends when the session returns.
  console.SetColour(7, 0);
  console.ClearScreen();
}

}  // namespace

MKD_SESSION_MODULE(Quiz)
