// The menu program: paints the menu, sets up the exit key and runs the
// selection loop until a session starts or F2 ends it.
#pragma once

#include <cstdint>
#include <utility>

#include "services/console.h"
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
  // The console operations the program's steps are made of, each followed
  // by its check point, so that the steps read as the screen's layout and no
  // check point can be left out between two of them.
  class Steps {
   public:
    explicit Steps(Console& console) : console_(console) {}
    void SetColour(std::int16_t foreground) {
      console_.SetColour(foreground);
      console_.CheckTraps();
    }
    void SetColour(std::int16_t foreground, std::int16_t background) {
      console_.SetColour(foreground, background);
      console_.CheckTraps();
    }
    void ClearScreen() { Then(&Console::ClearScreen); }
    void MoveCursor(std::int16_t row, std::int16_t column) { Then(&Console::MoveCursor, row, column); }
    // A text and the end of its line are one step.
    void WriteLine(TextView text) {
      console_.WriteText(text);
      console_.NewLine();
      console_.CheckTraps();
    }
    void ArmKeyTrap(std::int16_t key, TrapHandler handler) { Then(&Console::ArmKeyTrap, key, std::move(handler)); }
    void EnableKeyTrap(std::int16_t key) { Then(&Console::EnableKeyTrap, key); }
    void AssignSoftKey(std::int16_t key, TextView text) { Then(&Console::AssignSoftKey, key, text); }
    void ShowSoftKeys() { Then(&Console::ShowSoftKeys); }
    void Beep() { Then(&Console::Beep); }

   private:
    template <typename... Params, typename... Args>
    void Then(void (Console::*operation)(Params...), Args&&... args) {
      (console_.*operation)(std::forward<Args>(args)...);
      console_.CheckTraps();
    }
    Console& console_;
  };

  // A check point that follows no operation of its own.
  void CheckPoint() { console_.CheckTraps(); }
  [[noreturn]] void ExitHandler();

  Console& console_;
  Steps step_{console_};
  Text SessionEntry;  // the program's only variable
};

}  // namespace mkd
