// A session module for the end-to-end tests of small terminals: it writes
// far more lines than the text window holds, so that it scrolls, and reads
// an entry on the bottom row of the window; then it reads one on the top
// row. Each entry is ended with Enter; after the second the module returns.
#include <string>

#include "session_module.hpp"

namespace {

void Run(mkd::session::SessionConsole& console) {
  console.SetColour(7, 0);
  console.AssignSoftKey(2, "EXIT");
  console.ShowSoftKeys();
  console.SetColour(15, 1);
  console.ClearScreen();
  for (int line = 1; line <= 30; ++line) {
    console.PutText("line " + std::to_string(line));
    console.NewLine();
  }
  console.ReadEntryLine("scrolled", mkd::session::PromptMark::Shown, mkd::session::LineEnd::NewLine);
  console.MoveCursor(1, 1);
  console.ReadEntryLine("top", mkd::session::PromptMark::Shown, mkd::session::LineEnd::NewLine);
}

}  // namespace

MKD_SESSION_MODULE(Run)
