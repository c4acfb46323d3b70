// The table a session module calls the console through: each entry turns
// the C arguments into the console's own and calls the operation of the
// same name. Below it, the check that every entry of the list has its
// Console operation and its SessionConsole wrapper.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "modules/module_api.h"
#include "modules/module_loader.h"
#include "modules/session_module.hpp"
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

// Console operations belong to the program thread. A call from any other
// thread (a module's own, or a child the module forked) changes nothing and
// returns at once with a neutral result: the error report cannot be made
// from there without the very race it would report.
// Each refusal is noted in the diagnostic log, so that a module author can
// see the call that changed nothing.
bool Refused(void* ctx, const char* operation) {
  if (Of(ctx).OnProgramThread()) return false;
  const DiagnosticLog& log = ProcessLog();
  if (log.On()) {
    log.Note("refused call", std::string(operation) + " from thread " + std::to_string(::gettid()) + " of process " +
                                 std::to_string(::getpid()) + ", not the program thread: it changed nothing");
  }
  return true;
}

// One function per table entry, under the entry's name.
namespace entry {

void SetColour(void* ctx, std::int16_t foreground) {
  if (Refused(ctx, "SetColour")) return;
  Of(ctx).SetColour(foreground);
}
void SetColourAndBackground(void* ctx, std::int16_t foreground, std::int16_t background) {
  if (Refused(ctx, "SetColourAndBackground")) return;
  Of(ctx).SetColour(foreground, background);
}
void ClearScreen(void* ctx) {
  if (Refused(ctx, "ClearScreen")) return;
  Of(ctx).ClearScreen();
}
void MoveCursor(void* ctx, std::int16_t row, std::int16_t column) {
  if (Refused(ctx, "MoveCursor")) return;
  Of(ctx).MoveCursor(row, column);
}
void WriteText(void* ctx, const char* text, std::size_t length) {
  if (Refused(ctx, "WriteText")) return;
  Of(ctx).WriteText(TextOf(ctx, "WriteText", text, length));
}
void PutText(void* ctx, const char* text, std::size_t length) {
  if (Refused(ctx, "PutText")) return;
  Of(ctx).PutText(TextOf(ctx, "PutText", text, length));
}
void NewLine(void* ctx) {
  if (Refused(ctx, "NewLine")) return;
  Of(ctx).NewLine();
}
void Beep(void* ctx) {
  if (Refused(ctx, "Beep")) return;
  Of(ctx).Beep();
}
void AssignSoftKey(void* ctx, std::int16_t key, const char* text, std::size_t length) {
  if (Refused(ctx, "AssignSoftKey")) return;
  Of(ctx).AssignSoftKey(key, TextOf(ctx, "AssignSoftKey", text, length));
}
void ShowSoftKeys(void* ctx) {
  if (Refused(ctx, "ShowSoftKeys")) return;
  Of(ctx).ShowSoftKeys();
}
void ClearBottomRow(void* ctx) {
  if (Refused(ctx, "ClearBottomRow")) return;
  Of(ctx).ClearBottomRow();
}
void WaitForTones(void* ctx) {
  if (Refused(ctx, "WaitForTones")) return;
  Of(ctx).WaitForTones();
}

void ReadEntryLine(void* ctx, const char* prompt, std::size_t prompt_length, int prompt_mark, int line_end) {
  if (Refused(ctx, "ReadEntryLine")) return;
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
  Of(ctx).ReadEntryLine(TextOf(ctx, "ReadEntryLine", prompt, prompt_length),
                        prompt_mark == MKD_PROMPT_SHOWN ? PromptMark::Shown : PromptMark::Suppressed,
                        line_end == MKD_LINE_NEWLINE ? LineEnd::NewLine : LineEnd::Suppressed);
}

std::size_t NextField(void* ctx, char* buffer, std::size_t capacity) {
  if (Refused(ctx, "NextField")) return 0;
  const Text field = Of(ctx).NextField();
  // Fields carry their length; the buffer gets no NUL.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  if (buffer != nullptr) std::memcpy(buffer, field.data(), std::min(field.size(), capacity));
  return field.size();
}

int TextEquals(void* ctx, const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  if (Refused(ctx, "TextEquals")) return 0;
  return Console::TextEquals(TextOf(ctx, "TextEquals", a, a_length), TextOf(ctx, "TextEquals", b, b_length)) ? 1 : 0;
}

void ArmKeyTrap(void* ctx, std::int16_t key, mkd_trap_handler handler, void* user) {
  if (Refused(ctx, "ArmKeyTrap")) return;
  TrapHandler trap;
  if (handler != nullptr) trap = [handler, user] { handler(user); };
  Of(ctx).ArmKeyTrap(key, std::move(trap));
}
void EnableKeyTrap(void* ctx, std::int16_t key) {
  if (Refused(ctx, "EnableKeyTrap")) return;
  Of(ctx).EnableKeyTrap(key);
}
void CheckTraps(void* ctx) {
  if (Refused(ctx, "CheckTraps")) return;
  Of(ctx).CheckTraps();
}
void HandOffToModule(void* ctx, const char* name, std::size_t length) {
  if (Refused(ctx, "HandOffToModule")) return;
  Of(ctx).HandOffToModule(TextOf(ctx, "HandOffToModule", name, length));
}
void EndProgram(void* ctx) {
  if (Refused(ctx, "EndProgram")) return;
  Of(ctx).EndProgram();
}

std::size_t TextCount(void* ctx) {
  if (Refused(ctx, "TextCount")) return 0;
  const LoadedModule* module = Of(ctx).RunningModule();
  return module == nullptr ? 0 : module->TextCount();
}
const char* TextAt(void* ctx, std::size_t index, std::size_t* length) {
  if (Refused(ctx, "TextAt")) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  const LoadedModule* module = Of(ctx).RunningModule();
  const std::optional<TextView> text = module == nullptr ? std::nullopt : module->TextAt(index);
  if (length != nullptr) *length = text ? text->size() : 0;
  return text ? text->data() : nullptr;
}

std::size_t ModuleName(void* ctx, char* buffer, std::size_t capacity) {
  if (Refused(ctx, "ModuleName")) return 0;
  const std::string& name = Of(ctx).RunningModuleName();
  // Names carry their length; the buffer gets no NUL.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  if (buffer != nullptr) std::memcpy(buffer, name.data(), std::min(name.size(), capacity));
  return name.size();
}

}  // namespace entry

// The list, Console and SessionConsole agree. The shims above already fail
// to compile when the table and the list differ; the two C++ faces of an
// operation are written by hand, since their parameters are the languages'
// own (views, enums, handlers), so each entry has a row here naming both
// with the signature they must have. An entry without a row, a row for an
// entry that is gone, or a member that is missing or has another signature
// does not compile.
namespace agreement {

enum class Entry {
#define MKD_ENTRY_NAME_(result, name, parameters) name,
  MKD_CONSOLE_API_ENTRIES(MKD_ENTRY_NAME_)
#undef MKD_ENTRY_NAME_
};

template <typename Signature>
using OnConsole = Signature Console::*;
template <typename Signature>
using OnLoadedModule = Signature LoadedModule::*;  // what the shim reaches through RunningModule()
template <typename Signature>
using Wrapper = Signature session::SessionConsole::*;

struct Listed {
  static constexpr bool kListed = true;
};

template <Entry>
struct Row {
  static constexpr bool kListed = false;
};

template <>
struct Row<Entry::SetColour> : Listed {
  static constexpr OnConsole<void(std::int16_t)> kConsole = &Console::SetColour;
  static constexpr Wrapper<void(std::int16_t)> kWrapper = &session::SessionConsole::SetColour;
};
template <>
struct Row<Entry::SetColourAndBackground> : Listed {
  static constexpr OnConsole<void(std::int16_t, std::int16_t)> kConsole = &Console::SetColour;
  static constexpr Wrapper<void(std::int16_t, std::int16_t)> kWrapper = &session::SessionConsole::SetColour;
};
template <>
struct Row<Entry::ClearScreen> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::ClearScreen;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::ClearScreen;
};
template <>
struct Row<Entry::MoveCursor> : Listed {
  static constexpr OnConsole<void(std::int16_t, std::int16_t)> kConsole = &Console::MoveCursor;
  static constexpr Wrapper<void(std::int16_t, std::int16_t)> kWrapper = &session::SessionConsole::MoveCursor;
};
template <>
struct Row<Entry::WriteText> : Listed {
  static constexpr OnConsole<void(TextView)> kConsole = &Console::WriteText;
  static constexpr Wrapper<void(std::string_view)> kWrapper = &session::SessionConsole::WriteText;
};
template <>
struct Row<Entry::PutText> : Listed {
  static constexpr OnConsole<void(TextView)> kConsole = &Console::PutText;
  static constexpr Wrapper<void(std::string_view)> kWrapper = &session::SessionConsole::PutText;
};
template <>
struct Row<Entry::NewLine> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::NewLine;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::NewLine;
};
template <>
struct Row<Entry::Beep> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::Beep;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::Beep;
};
template <>
struct Row<Entry::AssignSoftKey> : Listed {
  static constexpr OnConsole<void(std::int16_t, TextView)> kConsole = &Console::AssignSoftKey;
  static constexpr Wrapper<void(std::int16_t, std::string_view)> kWrapper = &session::SessionConsole::AssignSoftKey;
};
template <>
struct Row<Entry::ShowSoftKeys> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::ShowSoftKeys;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::ShowSoftKeys;
};
template <>
struct Row<Entry::ClearBottomRow> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::ClearBottomRow;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::ClearBottomRow;
};
template <>
struct Row<Entry::WaitForTones> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::WaitForTones;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::WaitForTones;
};
template <>
struct Row<Entry::ReadEntryLine> : Listed {
  static constexpr OnConsole<void(TextView, PromptMark, LineEnd)> kConsole = &Console::ReadEntryLine;
  static constexpr Wrapper<void(std::string_view, session::PromptMark, session::LineEnd)> kWrapper =
      &session::SessionConsole::ReadEntryLine;
};
template <>
struct Row<Entry::NextField> : Listed {
  static constexpr OnConsole<Text()> kConsole = &Console::NextField;
  static constexpr Wrapper<std::string()> kWrapper = &session::SessionConsole::NextField;
};
template <>
struct Row<Entry::TextEquals> : Listed {
  static constexpr bool (*kConsole)(TextView, TextView) = &Console::TextEquals;
  static constexpr Wrapper<bool(std::string_view, std::string_view) const> kWrapper =
      &session::SessionConsole::TextEquals;
};
template <>
struct Row<Entry::ArmKeyTrap> : Listed {
  static constexpr OnConsole<void(std::int16_t, TrapHandler)> kConsole = &Console::ArmKeyTrap;
  static constexpr Wrapper<void(std::int16_t, mkd_trap_handler, void*)> kWrapper = &session::SessionConsole::ArmKeyTrap;
};
template <>
struct Row<Entry::EnableKeyTrap> : Listed {
  static constexpr OnConsole<void(std::int16_t)> kConsole = &Console::EnableKeyTrap;
  static constexpr Wrapper<void(std::int16_t)> kWrapper = &session::SessionConsole::EnableKeyTrap;
};
template <>
struct Row<Entry::CheckTraps> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::CheckTraps;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::CheckTraps;
};
template <>
struct Row<Entry::HandOffToModule> : Listed {
  static constexpr OnConsole<void(TextView)> kConsole = &Console::HandOffToModule;
  static constexpr Wrapper<void(std::string_view)> kWrapper = &session::SessionConsole::HandOffToModule;
};
template <>
struct Row<Entry::EndProgram> : Listed {
  static constexpr OnConsole<void()> kConsole = &Console::EndProgram;
  static constexpr Wrapper<void()> kWrapper = &session::SessionConsole::EndProgram;
};
template <>
struct Row<Entry::TextCount> : Listed {
  static constexpr OnLoadedModule<std::size_t() const> kConsole = &LoadedModule::TextCount;
  static constexpr Wrapper<std::size_t() const> kWrapper = &session::SessionConsole::TextCount;
};
template <>
struct Row<Entry::TextAt> : Listed {
  static constexpr OnLoadedModule<std::optional<TextView>(std::size_t) const> kConsole = &LoadedModule::TextAt;
  static constexpr Wrapper<std::string_view(std::size_t) const> kWrapper = &session::SessionConsole::Text;
};

template <>
struct Row<Entry::ModuleName> : Listed {
  static constexpr OnConsole<const std::string&() const> kConsole = &Console::RunningModuleName;
  static constexpr Wrapper<std::string() const> kWrapper = &session::SessionConsole::ModuleName;
};
// A row's two members are there to be compiled: each names an operation of
// the right type. Their sizes refer to them, so that none counts as unused.
template <Entry Which>
constexpr bool RowNamesBoth() {
  if constexpr (Row<Which>::kListed) {
    return sizeof(Row<Which>::kConsole) != 0 && sizeof(Row<Which>::kWrapper) != 0;
  } else {
    return false;
  }
}

#define MKD_CHECK_ROW_(result, name, parameters) \
  static_assert(RowNamesBoth<Entry::name>(),     \
                #name ": give it a row naming its Console operation and SessionConsole wrapper");
MKD_CONSOLE_API_ENTRIES(MKD_CHECK_ROW_)
#undef MKD_CHECK_ROW_

}  // namespace agreement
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
