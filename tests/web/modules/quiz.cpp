// An author's quiz for the browser test, written the way a session author
// writes one: its questions kept in a std::vector of std::string pairs, the
// heading made with snprintf, the count of wrong tries with std::to_string,
// the answer compared after the library's own upper-casing. Each question
// waits on the entry line; a wrong answer beeps and asks again.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session_module.hpp"

namespace {

using mkd::session::LineEnd;
using mkd::session::PromptMark;
using mkd::session::SessionConsole;

constexpr std::int16_t kHeadingRow = 2, kQuestionRow = 6, kAnswerRow = 8, kRemarkRow = 10, kColumn = 6;

std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void Quiz(SessionConsole& console) {
  console.ArmExitKey();
  // The texts: a title, then each question followed by its answer.
  std::vector<std::pair<std::string, std::string>> questions;
  for (std::size_t i = 1; i + 1 < console.TextCount(); i += 2) {
    questions.emplace_back(console.Text(i), UpperCase(std::string(console.Text(i + 1))));
  }
  int wrong = 0;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    console.SetColour(15, 1);
    console.ClearScreen();
    char heading[81];
    const std::string_view title = console.Text(0);
    std::snprintf(heading, sizeof heading, "%.*s - question %zu of %zu", static_cast<int>(title.size()),
                  title.data(), q + 1, questions.size());
    console.MoveCursor(kHeadingRow, kColumn);
    console.SetColour(14, 1);
    console.PutText(heading);
    console.SetColour(15, 1);
    console.MoveCursor(kQuestionRow, kColumn);
    console.PutText(questions[q].first);
    for (;;) {
      console.MoveCursor(kAnswerRow, kColumn);
      console.ReadEntryLine("Your answer", PromptMark::Shown, LineEnd::Suppressed);
      console.CheckTraps();
      if (UpperCase(console.NextField()) == questions[q].second) break;
      ++wrong;
      console.Beep();
      console.MoveCursor(kRemarkRow, kColumn);
      console.PutText("Not quite (" + std::to_string(wrong) + " wrong so far). Try again.");
    }
  }
  console.SetColour(15, 1);
  console.ClearScreen();
  console.MoveCursor(kQuestionRow, kColumn);
  console.PutText("All " + std::to_string(questions.size()) + " answered, " + std::to_string(wrong) +
                  " wrong tries.");
  console.MoveCursor(kAnswerRow, kColumn);
  console.ReadEntryLine("Press Enter to end.", PromptMark::Suppressed, LineEnd::Suppressed);
  console.CheckTraps();
  console.SetColour(7, 0);
  console.ClearScreen();
}

}  // namespace

MKD_SESSION_MODULE(Quiz)
