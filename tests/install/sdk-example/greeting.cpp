// A session module with code of its own: one screen built with the C++
// library's strings, then Enter ends it.
#include <string>

#include "session_module.hpp"

namespace {

void Greet(mkd::session::SessionConsole& console) {
  console.SetColour(14, 4);
  console.ClearScreen();
  console.MoveCursor(10, 10);
  const std::string greeting = std::string(console.Text(0)) + " (" + std::to_string(console.TextCount()) + " texts)";
  console.PutText(greeting);
  console.MoveCursor(12, 10);
  console.ReadEntryLine(console.Text(1), mkd::session::PromptMark::Suppressed, mkd::session::LineEnd::Suppressed);
  console.SetColour(7, 0);
  console.ClearScreen();
}

}  // namespace

MKD_SESSION_MODULE(Greet)
