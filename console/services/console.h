// The console services: the one object a program on them is written against.
//
// It joins the text screen, the keyboard and key traps, the tone player, the
// display that shows the screen, the module hand-off and the ends of the
// program. Every operation is named as programs call it. Console operations
// return no error codes: a failing one reports through RunErrorReport, which
// ends the program and does not return.
//
// Threads: every operation belongs to the thread that made the console (the
// program thread). The module table refuses calls from any other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyboard.h"
#include "core/line_editor.h"
#include "core/text_screen.h"
#include "modules/module_api.h"
#include "modules/module_loader.h"
#include "services/display.h"
#include "services/failure_message.h"
#include "services/process_exit.h"

namespace mkd {

class TonePlayer;

class Console {
 public:
  struct Parts {
    Display& display;
    TonePlayer& tones;
    ProcessExit& exit;
    ModuleLoader* loader = nullptr;  // none: every hand-off fails as a missing file
    // Given the failure report's plain words (failure_message.h) once the
    // terminal is given back, before the process ends; none: not told.
    std::function<void(std::string_view words)> failure_words = nullptr;
  };
  explicit Console(Parts parts);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // ---- text screen ----
  // The console's start state; `width` and `cursor` come from the display.
  void OpenScreen(int width, ScreenPos cursor);
  void SetColour(std::int16_t foreground);
  void SetColour(std::int16_t foreground, std::int16_t background);
  void ClearScreen();
  void MoveCursor(std::int16_t row, std::int16_t column);
  void WriteText(TextView text);
  void PutText(TextView text);
  void NewLine();
  void Beep();
  void AssignSoftKey(std::int16_t key, TextView text);
  void ShowSoftKeys();
  void ClearBottomRow();
  void WaitForTones();

  // ---- keyboard entry and key trap ----
  // PromptMark: whether "? " follows the prompt; LineEnd: whether a NewLine
  // follows Enter (module_api.h).
  void ReadEntryLine(TextView prompt, PromptMark mark, LineEnd end);
  const InputLine& Line() const { return line_; }
  Text NextField();
  static bool TextEquals(TextView a, TextView b);
  void ArmKeyTrap(std::int16_t key, TrapHandler handler);
  void EnableKeyTrap(std::int16_t key);
  void CheckTraps() { keyboard_.CheckTraps(); }

  // ---- hand-off and end ----
  // The position of the step now running; a failure is reported with it.
  void SetStepPosition(int position) { step_position_ = position; }
  int StepPosition() const { return step_position_; }
  // What the program releases before a module is loaded (the menu's one
  // text variable).
  void SetVariableRelease(std::function<void()> release) { release_variables_ = std::move(release); }
  [[noreturn]] void HandOffToModule(TextView name);
  // Ends with exit status 1: a failure is not reported as success to
  // whatever started the program.
  [[noreturn]] void RunErrorReport(int code, int position);
  // Exit status 0.
  [[noreturn]] void EndProgram() { End(kExitOk); }
  // Error 5 of a call the module table refused before any operation ran (a
  // null text with a length, an unknown mode); `call` names it and why, as
  // the report's words give it after the running module's name.
  [[noreturn]] void RefuseCall(const std::string& call) { FailCall(call); }

  static constexpr int kExitOk = 0;
  static constexpr int kExitFailureReported = 1;

  // ---- for the layers around it ----
  // The calling thread is the one that made the console (false also in a
  // child forked from the program).
  bool OnProgramThread() const;
  TextScreen& Screen() { return screen_; }
  const TextScreen& Screen() const { return screen_; }
  Keyboard& Keys() { return keyboard_; }
  // The C interface table handed to session modules.
  const mkd_console_api* ModuleInterface();
  // Shows the model now (also used before the program waits).
  void Flush();
  // The session module now running, if any (its texts are reached through
  // the interface table).
  const LoadedModule* RunningModule() const { return modules_.empty() ? nullptr : modules_.back().get(); }
  // The file name the running module was opened by ("MKD3.SMD"); empty when
  // none runs.
  const std::string& RunningModuleName() const;

 private:
  [[noreturn]] void End(int status);
  [[noreturn]] void FailHandOff(const ModuleLoader::Result& prepared);
  void ProgramStartReset();
  KeyPress TakeKey();
  [[noreturn]] void Fail(int code) { RunErrorReport(code, step_position_); }
  // Error 5 of a call: reported with the call's words and the running
  // module's name.
  [[noreturn]] void FailCall(const std::string& call);
  // What the log says of a hand-off: its file and session, then how long
  // it took or why it failed.
  void NoteHandOff(std::chrono::steady_clock::time_point started) const;
  void NoteFailedHandOff(const ModuleLoader::Result& prepared) const;

  Display& display_;
  TonePlayer& tones_;
  ProcessExit& exit_;
  ModuleLoader* loader_;
  TextScreen screen_;
  Keyboard keyboard_;
  InputLine line_;
  KeyTextQueue key_text_;
  int step_position_ = 0;
  int step_position_before_reset_ = 0;  // the hand-off's step, for its log note
  std::function<void()> release_variables_;
  // Every module loaded in this run: one that hands off to another is still
  // on the stack below it, so none is ever unloaded.
  std::vector<std::unique_ptr<LoadedModule>> modules_;
  std::vector<std::string> module_names_;  // of each of modules_, as opened
  std::unique_ptr<mkd_console_api> api_;
  std::function<void(std::string_view)> failure_words_;
  FailureSubject failure_subject_;  // of a failed hand-off, for the plain words
  std::string failure_text_;        // the plain words, told after the give-back
  bool ending_ = false;
  pid_t program_thread_;  // a kernel thread id: a forked child's differs
  pid_t program_process_;
};

}  // namespace mkd
