// A session module for the loader's tests: it calls the console through the
// table it is given, so that a test's fake table sees what arrived. The
// start count is the module's own static data: a second load of the same
// file must start from zero again.
#include <string>

#include "session_module.hpp"

namespace {

int starts = 0;

void Run(mkd::session::SessionConsole& console) {
  ++starts;
  console.SetColour(15, 1);
  console.MoveCursor(3, 4);
  console.WriteText("start " + std::to_string(starts));
  for (std::size_t i = 0; i < console.TextCount(); ++i) console.PutText(console.Text(i));
  console.ReadEntryLine("Name", mkd::session::PromptMark::Shown, mkd::session::LineEnd::NewLine);
  const std::string field = console.NextField();
  console.PutText(console.TextEquals(field, console.Text(0)) ? "same" : "other");
}

}  // namespace

MKD_SESSION_MODULE(Run)
