// The menu program: paints the menu, sets up the exit key and runs the
// selection loop until a session starts or F2 ends it.
#pragma once

#include "console.h"
#include "session_table.h"

namespace mkd {

// The 58 characters of one grid row of the session table.
Text SessionLine(const Session& session);

class MenuProgram {
 public:
  explicit MenuProgram(Console& console);

  // The whole program; it ends through the console, never by returning.
  [[noreturn]] void Run();

  // The pieces, in the order Run() calls them.
  void MenuScreen();
  void SetUpExitKey();
  [[noreturn]] void SelectionLoop();

  const Text& Entry() const { return SessionEntry; }

 private:
  // A check point: a pending press of the exit key is acted on here only.
  void CheckPoint() { console_.CheckTraps(); }
  // Writes a text and ends its line; the two are one step.
  void WriteLine(TextView text);
  [[noreturn]] void ExitHandler();

  Console& console_;
  Text SessionEntry;  // the program's only variable
};

}  // namespace mkd
