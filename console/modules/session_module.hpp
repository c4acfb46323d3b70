// Writing a session module in C++.
//
//   #include "session_module.hpp"
//   void RunSession(mkd::session::SessionConsole& console) { ... }
//   MKD_SESSION_MODULE(RunSession)
//
// SessionConsole calls the console services through the table the console
// passes to the module, under the same names as the console's own
// operations. MKD_SESSION_MODULE defines the module's exports: the entry
// point, and the compatibility mark and console version it was built with,
// which smd-pack copies into the module file's header. Build modules with
// -fvisibility=hidden: only these three symbols need to be seen.
//
// Threads: use a SessionConsole only on the thread that runs the session
// function. The console refuses calls from any other thread (or a forked
// child): they change nothing and return empty results, and there
// HandOffToModule and EndProgram end in std::abort() below, since they
// cannot return to a caller that expects them not to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "module_api.h"

#define MKD_SESSION_EXPORT __attribute__((visibility("default")))

namespace mkd::session {

using ::mkd::LineEnd;     // module_api.h
using ::mkd::PromptMark;  // module_api.h

class SessionConsole {
 public:
  explicit SessionConsole(const mkd_console_api* api) : api_(api) {}

  void SetColour(std::int16_t foreground) { api_->SetColour(api_->ctx, foreground); }
  void SetColour(std::int16_t foreground, std::int16_t background) {
    api_->SetColourAndBackground(api_->ctx, foreground, background);
  }
  void ClearScreen() { api_->ClearScreen(api_->ctx); }
  void MoveCursor(std::int16_t row, std::int16_t column) { api_->MoveCursor(api_->ctx, row, column); }
  void WriteText(std::string_view text) { api_->WriteText(api_->ctx, text.data(), text.size()); }
  void PutText(std::string_view text) { api_->PutText(api_->ctx, text.data(), text.size()); }
  void NewLine() { api_->NewLine(api_->ctx); }
  void Beep() { api_->Beep(api_->ctx); }
  void AssignSoftKey(std::int16_t key, std::string_view text) {
    api_->AssignSoftKey(api_->ctx, key, text.data(), text.size());
  }
  void ShowSoftKeys() { api_->ShowSoftKeys(api_->ctx); }
  void ClearBottomRow() { api_->ClearBottomRow(api_->ctx); }
  void WaitForTones() { api_->WaitForTones(api_->ctx); }

  void ReadEntryLine(std::string_view prompt, PromptMark mark, LineEnd end) {
    api_->ReadEntryLine(api_->ctx, prompt.data(), prompt.size(), static_cast<int>(mark), static_cast<int>(end));
  }
  std::string NextField() {
    char buffer[256];
    const std::size_t length = api_->NextField(api_->ctx, buffer, sizeof buffer);
    return std::string(buffer, length < sizeof buffer ? length : sizeof buffer);
  }
  bool TextEquals(std::string_view a, std::string_view b) const {
    return api_->TextEquals(api_->ctx, a.data(), a.size(), b.data(), b.size()) != 0;
  }
  // `handler(user)` runs at the check point after a press of `key`.
  void ArmKeyTrap(std::int16_t key, mkd_trap_handler handler, void* user) {
    api_->ArmKeyTrap(api_->ctx, key, handler, user);
  }
  void EnableKeyTrap(std::int16_t key) { api_->EnableKeyTrap(api_->ctx, key); }
  void CheckTraps() { api_->CheckTraps(api_->ctx); }

  // Neither returns; a table that broke that promise ends the module here
  // rather than letting it run on past its end.
  [[noreturn]] void HandOffToModule(std::string_view name) {
    api_->HandOffToModule(api_->ctx, name.data(), name.size());
    std::abort();
  }
  [[noreturn]] void EndProgram() {
    api_->EndProgram(api_->ctx);
    std::abort();
  }

  // The module's own texts, from the texts file it was packed with.
  std::size_t TextCount() const { return api_->TextCount(api_->ctx); }
  // Empty past the end.
  std::string_view Text(std::size_t index) const {
    std::size_t length = 0;
    const char* bytes = api_->TextAt(api_->ctx, index, &length);
    return bytes == nullptr ? std::string_view() : std::string_view(bytes, length);
  }

  // The file name this module was started under, "MKD3.SMD" when the menu
  // started it as session 3.
  std::string ModuleName() const {
    char buffer[256];
    const std::size_t length = api_->ModuleName(api_->ctx, buffer, sizeof buffer);
    return std::string(buffer, length < sizeof buffer ? length : sizeof buffer);
  }
  // The session number of the slot the menu started, 1 to 8, from the file
  // name ("MKD3.SMD": 3); 0 for a module started under any other name.
  int SessionNumber() const {
    char name[sizeof "MKDn.SMD"];
    const std::size_t length = api_->ModuleName(api_->ctx, name, sizeof name);
    if (length != sizeof name - 1 || name[0] != 'M' || name[1] != 'K' || name[2] != 'D' || name[4] != '.' ||
        name[5] != 'S' || name[6] != 'M' || name[7] != 'D' || name[3] < '1' || name[3] > '8') {
      return 0;
    }
    return name[3] - '0';
  }

  // The exit key, set up as the menu sets up its own: F2 is trapped, key 2
  // is labelled "EXIT" and the key line is shown on row 25 in light grey on
  // black, which stays the current colour. At the next CheckTraps after a
  // press of F2 (with or without Shift, Ctrl or Alt) the screen is cleared
  // in light grey on black and the program ends with status 0. The press is
  // taken at once but acted on only at a check point: a ReadEntryLine under
  // way goes on until Enter, so call CheckTraps after each one.
  void ArmExitKey() {
    api_->ArmKeyTrap(api_->ctx, kExitKey, &EndOnExitKey, const_cast<mkd_console_api*>(api_));
    api_->EnableKeyTrap(api_->ctx, kExitKey);
    api_->SetColourAndBackground(api_->ctx, 7, 0);
    api_->AssignSoftKey(api_->ctx, kExitKey, "EXIT", 4);
    api_->ShowSoftKeys(api_->ctx);
  }
  static constexpr std::int16_t kExitKey = 2;  // F2

  const mkd_console_api* Table() const { return api_; }

 private:
  static void EndOnExitKey(void* user) {
    const auto* api = static_cast<const mkd_console_api*>(user);
    api->SetColourAndBackground(api->ctx, 7, 0);
    api->ClearScreen(api->ctx);
    api->EndProgram(api->ctx);
  }

  const mkd_console_api* api_;
};

// Whether a table can be used by a module built against this header. The
// console's loader already refuses a module of another mark; this guards a
// module started by some other host.
inline bool TableMatches(const mkd_console_api* api) {
  return api != nullptr && api->mark == kConsoleApiMark && api->version == MKD_CONSOLE_API_VERSION &&
         api->struct_size >= sizeof(mkd_console_api);
}

}  // namespace mkd::session

// Defines the module's exports around `fn`, a function taking a
// mkd::session::SessionConsole&. When `fn` returns the session is over and
// the console ends the program.
#define MKD_SESSION_MODULE(fn)                                                                                  \
  extern "C" MKD_SESSION_EXPORT const std::uint64_t mkd_session_mark = ::mkd::kConsoleApiMark;                  \
  extern "C" MKD_SESSION_EXPORT const std::uint32_t mkd_session_console_version = MKD_CONSOLE_SERVICES_VERSION; \
  extern "C" MKD_SESSION_EXPORT void mkd_session_main(const mkd_console_api* api) {                             \
    if (!::mkd::session::TableMatches(api)) return;                                                             \
    ::mkd::session::SessionConsole console(api);                                                                \
    fn(console);                                                                                                \
  }
