// The table a session module calls the console through: each entry turns
// the C arguments into the console's own and calls the operation of the
// same name.
#include <algorithm>
#include <cstring>

#include "console.h"
#include "module_api.h"
#include "module_loader.h"

namespace mkd {
namespace {

Console& Of(void* ctx) { return *static_cast<Console*>(ctx); }

// A module that passes a null text with a length is making an illegal call,
// reported like every other one.
TextView TextOf(void* ctx, const char* bytes, std::size_t length) {
  if (bytes == nullptr) {
    if (length != 0) Of(ctx).RunErrorReport(kErrorIllegalCall, Of(ctx).StepPosition());
    return {};
  }
  return {bytes, length};
}

// Console operations belong to the program thread. A call from any other
// thread (a module's own, or a child the module forked) changes nothing and
// returns at once with a neutral result: the error report cannot be made
// from there without the very race it would report.
bool Refused(void* ctx) { return !Of(ctx).OnProgramThread(); }

// One function per table entry, under the entry's name.
namespace entry {

void SetColour(void* ctx, std::int16_t foreground) {
  if (Refused(ctx)) return;
  Of(ctx).SetColour(foreground);
}
void SetColourAndBackground(void* ctx, std::int16_t foreground, std::int16_t background) {
  if (Refused(ctx)) return;
  Of(ctx).SetColour(foreground, background);
}
void ClearScreen(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).ClearScreen();
}
void MoveCursor(void* ctx, std::int16_t row, std::int16_t column) {
  if (Refused(ctx)) return;
  Of(ctx).MoveCursor(row, column);
}
void WriteText(void* ctx, const char* text, std::size_t length) {
  if (Refused(ctx)) return;
  Of(ctx).WriteText(TextOf(ctx, text, length));
}
void PutText(void* ctx, const char* text, std::size_t length) {
  if (Refused(ctx)) return;
  Of(ctx).PutText(TextOf(ctx, text, length));
}
void NewLine(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).NewLine();
}
void Beep(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).Beep();
}
void AssignSoftKey(void* ctx, std::int16_t key, const char* text, std::size_t length) {
  if (Refused(ctx)) return;
  Of(ctx).AssignSoftKey(key, TextOf(ctx, text, length));
}
void ShowSoftKeys(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).ShowSoftKeys();
}
void ClearBottomRow(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).ClearBottomRow();
}
void WaitForTones(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).WaitForTones();
}

void ReadEntryLine(void* ctx, const char* prompt, std::size_t prompt_length, int prompt_mark, int line_end) {
  if (Refused(ctx)) return;
  const bool mark_known = prompt_mark == MKD_PROMPT_SHOWN || prompt_mark == MKD_PROMPT_SUPPRESSED;
  const bool end_known = line_end == MKD_LINE_NEWLINE || line_end == MKD_LINE_SUPPRESSED;
  if (!mark_known || !end_known) Of(ctx).RunErrorReport(kErrorIllegalCall, Of(ctx).StepPosition());
  Of(ctx).ReadEntryLine(TextOf(ctx, prompt, prompt_length),
                        prompt_mark == MKD_PROMPT_SHOWN ? PromptMark::Shown : PromptMark::Suppressed,
                        line_end == MKD_LINE_NEWLINE ? LineEnd::NewLine : LineEnd::Suppressed);
}

std::size_t NextField(void* ctx, char* buffer, std::size_t capacity) {
  if (Refused(ctx)) return 0;
  const Text field = Of(ctx).NextField();
  // Fields carry their length; the buffer gets no NUL.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  if (buffer != nullptr) std::memcpy(buffer, field.data(), std::min(field.size(), capacity));
  return field.size();
}

int TextEquals(void* ctx, const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  if (Refused(ctx)) return 0;
  return Console::TextEquals(TextOf(ctx, a, a_length), TextOf(ctx, b, b_length)) ? 1 : 0;
}

void ArmKeyTrap(void* ctx, std::int16_t key, mkd_trap_handler handler, void* user) {
  if (Refused(ctx)) return;
  TrapHandler trap;
  if (handler != nullptr) trap = [handler, user] { handler(user); };
  Of(ctx).ArmKeyTrap(key, std::move(trap));
}
void EnableKeyTrap(void* ctx, std::int16_t key) {
  if (Refused(ctx)) return;
  Of(ctx).EnableKeyTrap(key);
}
void CheckTraps(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).CheckTraps();
}
void HandOffToModule(void* ctx, const char* name, std::size_t length) {
  if (Refused(ctx)) return;
  Of(ctx).HandOffToModule(TextOf(ctx, name, length));
}
void EndProgram(void* ctx) {
  if (Refused(ctx)) return;
  Of(ctx).EndProgram();
}

std::size_t TextCount(void* ctx) {
  if (Refused(ctx)) return 0;
  const LoadedModule* module = Of(ctx).RunningModule();
  return module == nullptr ? 0 : module->TextCount();
}
const char* TextAt(void* ctx, std::size_t index, std::size_t* length) {
  if (Refused(ctx)) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  const LoadedModule* module = Of(ctx).RunningModule();
  const std::optional<TextView> text = module == nullptr ? std::nullopt : module->TextAt(index);
  if (length != nullptr) *length = text ? text->size() : 0;
  return text ? text->data() : nullptr;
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
#define MKD_FILL_ENTRY_(result, name, parameters) api->name = &entry::name;
    MKD_CONSOLE_API_ENTRIES(MKD_FILL_ENTRY_)
#undef MKD_FILL_ENTRY_
    api_ = std::move(api);
  }
  return api_.get();
}

}  // namespace mkd
