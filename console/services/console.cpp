#include "services/console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/module_format.h"
#include "core/pc_keys.h"
#include "modules/module_api.h"
#include "modules/module_loader.h"
#include "platform/diagnostic_log.h"
#include "platform/loaded_code.h"
#include "sound/tone_player.h"

namespace mkd {
namespace {

// A number as the report writes it: a blank (or "-"), the digits, a blank.
Text ReportNumber(long long value) {
  Text out(1, value < 0 ? '-' : ' ');
  // Negated as unsigned, since the most negative value has no positive counterpart in long long.
  // 53 comes out as " 53 " and -5 as "-5 ".
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  out += std::to_string(magnitude);
  out += ' ';
  return out;
}

// "MKD3.SMD (session 3, step 624)": a hand-off as the log names it.
std::string HandOffLabel(const std::string& path, int step_position) {
  std::string slot = "not a session of the menu";
  if (path.size() == 8 && path.starts_with("MKD") && path.ends_with(".SMD") && path[3] >= '1' && path[3] <= '8') {
    slot = std::string("session ") + path[3];
  }
  return path + " (" + slot + ", step " + std::to_string(step_position) + ")";
}

}  // namespace

// _Exit runs no exit handlers or static destructors, so whatever must be tidied has to be done
// before this call.
[[noreturn]] void SystemExit::Exit(int status) { _Exit(status); }

Console::Console(Parts parts)
    : display_(parts.display),
      tones_(parts.tones),
      exit_(parts.exit),
      loader_(parts.loader),
      screen_([this](int code) { code == kErrorIllegalCall ? FailCall(screen_.FailedCall()) : Fail(code); }),
      keyboard_([this](int code) { code == kErrorIllegalCall ? FailCall(keyboard_.FailedCall()) : Fail(code); }),
      failure_words_(std::move(parts.failure_words)),
      program_thread_(::gettid()),
      program_process_(::getpid()) {}

bool Console::OnProgramThread() const { return ::gettid() == program_thread_; }

// Defaulted here because the header only declares LoadedModule and mkd_console_api, and their
// owning pointers need the complete types to delete them.
Console::~Console() = default;

void Console::OpenScreen(int width, ScreenPos cursor) {
  screen_.OpenScreen(width, cursor);
  key_text_.Clear();
}

void Console::SetColour(std::int16_t foreground) { screen_.SetColour(foreground); }
void Console::SetColour(std::int16_t foreground, std::int16_t background) { screen_.SetColour(foreground, background); }
void Console::ClearScreen() { screen_.ClearScreen(); }
void Console::MoveCursor(std::int16_t row, std::int16_t column) { screen_.MoveCursor(row, column); }
void Console::WriteText(TextView text) { screen_.WriteText(text); }
void Console::PutText(TextView text) { screen_.PutText(text); }
void Console::NewLine() { screen_.NewLine(); }
void Console::Beep() {
  // A full tone queue makes the beep wait: the screen shows what was drawn
  // before the wait, as every other wait does.
  if (tones_.TryPlay(BeepTone())) return;
  Flush();
  tones_.Beep();
}
void Console::AssignSoftKey(std::int16_t key, TextView text) { screen_.AssignSoftKey(key, text); }
void Console::ShowSoftKeys() { screen_.ShowSoftKeys(); }
void Console::ClearBottomRow() { screen_.ClearBottomRow(); }

void Console::WaitForTones() {
  Flush();
  tones_.WaitForTones();
}

void Console::Flush() { display_.Flush(screen_); }

KeyPress Console::TakeKey() {
  if (const std::optional<KeyPress> typed = key_text_.Next()) return *typed;
  for (;;) {
    const Keyboard::Event event = keyboard_.WaitKey([this] { display_.AwaitKeys(screen_); });
    switch (event.result) {
      case Keyboard::WaitResult::Resized: display_.Invalidate(); continue;
      case Keyboard::WaitResult::InputEnded:
        // Nobody can type any more: end in order rather than wait for ever.
        EndProgram();
      case Keyboard::WaitResult::Key: break;
    }
    return key_text_.Expand(event.key, screen_.State().soft_key_texts);
  }
}

void Console::ReadEntryLine(TextView prompt, PromptMark mark, LineEnd end) {
  PutText(prompt);
  if (mark == PromptMark::Shown) PutText("? ");
  LineEditor editor(line_);
  const bool was_visible = screen_.State().cursor_visible;
  screen_.SetCursorVisible(true);
  for (;;) {
    const LineEditor::Step step = editor.Key(TakeKey());
    // Echoed before done is checked, so text from the finishing step is shown too.
    for (std::size_t i = 0; i < step.times; ++i) PutText(step.text);
    if (step.done) break;
  }
  screen_.SetCursorVisible(was_visible);
  if (end == LineEnd::NewLine) NewLine();
}

Text Console::NextField() { return mkd::NextField(line_); }

bool Console::TextEquals(TextView a, TextView b) { return mkd::TextEquals(a, b); }

void Console::ArmKeyTrap(std::int16_t key, TrapHandler handler) { keyboard_.ArmKeyTrap(key, std::move(handler)); }
void Console::EnableKeyTrap(std::int16_t key) { keyboard_.EnableKeyTrap(key); }

void Console::HandOffToModule(TextView name) {
  const auto started = std::chrono::steady_clock::now();
  if (loader_ == nullptr) FailHandOff({ModuleFileName(name), PathKind::Unknown, {kErrorFileNotFound}, nullptr});
  ModuleLoader::Result prepared = loader_->Prepare(name, release_variables_);
  if (prepared.failure.code != 0) FailHandOff(prepared);
  modules_.push_back(std::move(prepared.module));
  module_names_.push_back(std::move(prepared.path));
  ProgramStartReset();
  Flush();
  NoteHandOff(started);
  const LoadedModule::CodeSpan span = modules_.back()->Span();
  if (span.end != 0) NoteLoadedCode(span.base, span.begin, span.end, RunningModuleName());
  modules_.back()->Start(ModuleInterface());
  EndProgram();
}

const std::string& Console::RunningModuleName() const {
  static const std::string none;
  return module_names_.empty() ? none : module_names_.back();
}

// What an author reads in the log of a hand-off: which file as which
// session, its size and code, and how long the console took from the call
// to the module's entry point.
void Console::NoteHandOff(std::chrono::steady_clock::time_point started) const {
  const DiagnosticLog& log = ProcessLog();
  if (!log.On()) return;
  const ModuleHeader& header = modules_.back()->Header();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  log.Note("hand-off", HandOffLabel(RunningModuleName(), step_position_before_reset_) + ": " +
                           std::to_string(header.file_size) + " bytes, " +
                           std::to_string(header.CodeFor(kHostCodeForm)->size) + " bytes of " +
                           std::string(CodeFormName(kHostCodeForm)) + " code, " + std::to_string(header.texts_count) +
                           " texts; entry point in " + std::to_string(micros / 1000) + "." +
                           std::to_string(micros / 100 % 10) + " ms");
}

// The code and the system's own word for its cause, which the report's
// words do not give ("MKD3.SMD: no such file" does not say ENOENT).
void Console::NoteFailedHandOff(const ModuleLoader::Result& prepared) const {
  const DiagnosticLog& log = ProcessLog();
  if (!log.On()) return;
  const StepFailure& failed = prepared.failure;
  std::string note = HandOffLabel(prepared.path, step_position_) + ": error " + std::to_string(failed.code);
  if (failed.error_number != 0) {
    note += ", errno " + std::to_string(failed.error_number) + " (" + std::strerror(failed.error_number) + ")";
  }
  log.Note("hand-off", note);
}

void Console::FailCall(const std::string& call) {
  const DiagnosticLog& log = ProcessLog();
  if (log.On()) log.Note("refused call", (RunningModuleName().empty() ? "" : RunningModuleName() + ": ") + call);
  failure_subject_ = {};
  failure_subject_.file = RunningModuleName();
  failure_subject_.call = call;
  RunErrorReport(kErrorIllegalCall, step_position_);
}

void Console::FailHandOff(const ModuleLoader::Result& prepared) {
  NoteFailedHandOff(prepared);
  failure_subject_ = HandOffSubject(prepared.path, prepared.kind, prepared.failure.cause);
  RunErrorReport(prepared.failure.code, step_position_);
}

void Console::ProgramStartReset() {
  step_position_before_reset_ = step_position_;
  screen_.ResetSoftKeys();
  keyboard_.ResetTraps();
  key_text_.Clear();
  tones_.StopNow();
  step_position_ = 0;
  release_variables_ = nullptr;
}

void Console::RunErrorReport(int code, int position) {
  screen_.SetAttribute(kLightGreyOnBlack);
  screen_.NewLine();
  screen_.PutText("Error");
  screen_.PutText(ReportNumber(code));
  if (code < kFirstCodeWithoutPosition) {
    screen_.PutText(" at pgm-ctr:");
    screen_.PutText(ReportNumber(position));
  }
  if (!ending_) failure_text_ = FailureMessage(code, failure_subject_);
  failure_subject_ = {};
  End(kExitFailureReported);
}

// A second call while ending exits with its own status, so a failure during the last flush turns
// an intended 0 into 1.
void Console::End(int status) {
  // A child the module forked, whose session returned: the terminal and the
  // tone player's thread are its parent's, so it waits for nothing and
  // leaves both alone.
  if (::getpid() != program_process_) exit_.Exit(kExitOk);
  if (!ending_) {
    ending_ = true;  // a failure while ending goes straight to the exit
    if (screen_.State().key_line_shown) screen_.ClearBottomRow();
    Flush();
    tones_.WaitForTones();
    display_.Restore(screen_);
    if (failure_words_ && !failure_text_.empty()) failure_words_(failure_text_);
  }
  exit_.Exit(status);
  std::abort();  // an exit that returns is a broken exit
}

}  // namespace mkd
