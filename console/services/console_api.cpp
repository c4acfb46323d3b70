// The table a session module calls the console through: each entry turns
// the C arguments into the console's own and calls the operation of the
// same name. The table is filled from the list of entries, each slot behind
// the one guard that keeps the console to its program thread.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "modules/module_api.h"
#include "modules/module_loader.h"
#include "platform/diagnostic_log.h"
#include "services/console.h"

namespace mkd {
namespace {

Console& Of(void* ctx) { return *static_cast<Console*>(ctx); }

// A module that passes a null text with a length is making an illegal call,
// reported like every other one.
TextView TextOf(void* ctx, const char* operation, const char* bytes, std::size_t length) {
  if (bytes == nullptr) {
    if (length != 0) {
      Of(ctx).RefuseCall(std::string(operation) + "(NULL, " + std::to_string(length) +
                         "): a text without bytes has length 0");
    }
    return {};
  }
  return {bytes, length};
}

// A text handed out into a module's buffer: as much as fits, and the whole
// length. Texts carry their length; the buffer gets no NUL.
std::size_t CopyOut(std::string_view text, char* buffer, std::size_t capacity) {
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  if (buffer != nullptr) std::memcpy(buffer, text.data(), std::min(text.size(), capacity));
  return text.size();
}

// Console operations belong to the program thread. A call from any other
// thread (a module's own, or a child the module forked) changes nothing and
// returns at once with a neutral result, a length it would have written back
// included: the error report cannot be made from there without the very
// race it would report. Each refusal is noted in the diagnostic log, so that
// a module author can see the call that changed nothing.
bool OffProgramThread(void* ctx, const char* operation) {
  if (Of(ctx).OnProgramThread()) return false;
  const DiagnosticLog& log = ProcessLog();
  if (log.On()) {
    log.Note("refused call", std::string(operation) + " from thread " + std::to_string(::gettid()) + " of process " +
                                 std::to_string(::getpid()) + ", not the program thread: it changed nothing");
  }
  return true;
}

void ClearLength(std::size_t* length) {
  if (length != nullptr) *length = 0;
}
template <typename Argument>
void ClearLength(Argument /*not a length*/) {}

template <typename... Arguments>
bool Refused(void* ctx, const char* operation, Arguments... arguments) {
  if (!OffProgramThread(ctx, operation)) return false;
  (ClearLength(arguments), ...);
  return true;
}

// What a refused call returns: nothing, 0 or NULL.
template <typename Result>
Result Neutral() {
  return Result();
}

// One function per table entry, under the entry's name and with its exact
// type (the table is filled from the same list, so a missing or mistyped
// one does not compile); the guard is the table's, not theirs.
namespace entry {

void SetColour(void* ctx, std::int16_t foreground) { Of(ctx).SetColour(foreground); }
void SetColourAndBackground(void* ctx, std::int16_t foreground, std::int16_t background) {
  Of(ctx).SetColour(foreground, background);
}
void ClearScreen(void* ctx) { Of(ctx).ClearScreen(); }
void MoveCursor(void* ctx, std::int16_t row, std::int16_t column) { Of(ctx).MoveCursor(row, column); }
void WriteText(void* ctx, const char* text, std::size_t length) {
  Of(ctx).WriteText(TextOf(ctx, "WriteText", text, length));
}
void PutText(void* ctx, const char* text, std::size_t length) { Of(ctx).PutText(TextOf(ctx, "PutText", text, length)); }
void NewLine(void* ctx) { Of(ctx).NewLine(); }
void Beep(void* ctx) { Of(ctx).Beep(); }
void AssignSoftKey(void* ctx, std::int16_t key, const char* text, std::size_t length) {
  Of(ctx).AssignSoftKey(key, TextOf(ctx, "AssignSoftKey", text, length));
}
void ShowSoftKeys(void* ctx) { Of(ctx).ShowSoftKeys(); }
void ClearBottomRow(void* ctx) { Of(ctx).ClearBottomRow(); }
void WaitForTones(void* ctx) { Of(ctx).WaitForTones(); }

void ReadEntryLine(void* ctx, const char* prompt, std::size_t prompt_length, int prompt_mark, int line_end) {
  const bool mark_known = prompt_mark == MKD_PROMPT_SHOWN || prompt_mark == MKD_PROMPT_SUPPRESSED;
  const bool end_known = line_end == MKD_LINE_NEWLINE || line_end == MKD_LINE_SUPPRESSED;
  if (!mark_known) {
    Of(ctx).RefuseCall("ReadEntryLine(prompt_mark " + std::to_string(prompt_mark) +
                       "): neither MKD_PROMPT_SHOWN (0) nor MKD_PROMPT_SUPPRESSED (1)");
  }
  if (!end_known) {
    Of(ctx).RefuseCall("ReadEntryLine(line_end " + std::to_string(line_end) +
                       "): neither MKD_LINE_NEWLINE (0) nor MKD_LINE_SUPPRESSED (1)");
  }
  Of(ctx).ReadEntryLine(TextOf(ctx, "ReadEntryLine", prompt, prompt_length), static_cast<PromptMark>(prompt_mark),
                        static_cast<LineEnd>(line_end));
}

std::size_t NextField(void* ctx, char* buffer, std::size_t capacity) {
  return CopyOut(Of(ctx).NextField(), buffer, capacity);
}

int TextEquals(void* ctx, const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  return Console::TextEquals(TextOf(ctx, "TextEquals", a, a_length), TextOf(ctx, "TextEquals", b, b_length)) ? 1 : 0;
}

void ArmKeyTrap(void* ctx, std::int16_t key, mkd_trap_handler handler, void* user) {
  TrapHandler trap;
  if (handler != nullptr) trap = [handler, user] { handler(user); };
  Of(ctx).ArmKeyTrap(key, std::move(trap));
}
void EnableKeyTrap(void* ctx, std::int16_t key) { Of(ctx).EnableKeyTrap(key); }
void CheckTraps(void* ctx) { Of(ctx).CheckTraps(); }
void HandOffToModule(void* ctx, const char* name, std::size_t length) {
  Of(ctx).HandOffToModule(TextOf(ctx, "HandOffToModule", name, length));
}
void EndProgram(void* ctx) { Of(ctx).EndProgram(); }

std::size_t TextCount(void* ctx) {
  const LoadedModule* module = Of(ctx).RunningModule();
  return module == nullptr ? 0 : module->TextCount();
}
const char* TextAt(void* ctx, std::size_t index, std::size_t* length) {
  const LoadedModule* module = Of(ctx).RunningModule();
  const std::optional<TextView> text = module == nullptr ? std::nullopt : module->TextAt(index);
  if (length != nullptr) *length = text ? text->size() : 0;
  return text ? text->data() : nullptr;
}

std::size_t ModuleName(void* ctx, char* buffer, std::size_t capacity) {
  return CopyOut(Of(ctx).RunningModuleName(), buffer, capacity);
}

}  // namespace entry

}  // namespace

const mkd_console_api* Console::ModuleInterface() {
  if (!api_) {
    auto api = std::make_unique<mkd_console_api>();
    api->struct_size = sizeof(mkd_console_api);
    api->version = MKD_CONSOLE_API_VERSION;
    api->mark = kConsoleApiMark;
    api->ctx = this;
// Each slot: the guard, then the entry's function, which must have the
// slot's exact type (`parameters` is a parameter list, not an expression).
#define MKD_FILL_ENTRY_(result, name, parameters)                                                         \
  api->name = [](void* ctx, auto... arguments) -> result {                                                \
    if (Refused(ctx, #name, arguments...)) return Neutral<result>();                                      \
    constexpr result(*entry_function) parameters = &entry::name; /* NOLINT(bugprone-macro-parentheses) */ \
    return entry_function(ctx, arguments...);                                                             \
  };
    MKD_CONSOLE_API_ENTRIES(MKD_FILL_ENTRY_)
#undef MKD_FILL_ENTRY_
    api_ = std::move(api);
  }
  return api_.get();
}

}  // namespace mkd
