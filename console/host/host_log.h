// What the console host tells the diagnostic log (diagnostic_log.h): the
// terminal it found, the size and layout, the modes the renderer chose, the
// start-up reply, late replies and input the key decoder dropped. Callers
// test the log's On() first; nothing here runs when the log is off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/key_decoder.h"
#include "core/renderer.h"
#include "core/terminal_profile.h"
#include "platform/diagnostic_log.h"
#include "platform/environment.h"
#include "terminal/terminal.h"

namespace mkd {

// The start: the environment the choices come from, the terminal's modes,
// its size and the layout, every reply to the start-up query (or that none
// came within `query_timeout_ms`), and the colour mode the environment gave
// (`from_environment`) and the one the replies made of it.
void NoteStart(const DiagnosticLog& log, const Environment& env, const Terminal& terminal, const Renderer& renderer,
               const TerminalSize& size, const TerminalStart& found, int query_timeout_ms, ColourMode from_environment);

// A reply as the log shows it: "cursor position 24;1", "XTGETTCAP RGB: yes".
std::string ReplyText(const TerminalReply& reply);

// After a resize or a resume: the new size and how the screen stands on it.
void NoteSize(const DiagnosticLog& log, const Renderer& renderer, const TerminalSize& size);

// A terminal report that came after the start.
void NoteLateReply(const DiagnosticLog& log, const TerminalReply& reply);

// The shape of terminal input, for a log that must not hold what was typed:
// each escape sequence by its kind, private marker, number of parameters,
// intermediate and final bytes and length ("CSI ? with 2 parameters, final
// ~, 8 bytes"), the bytes between them only counted ("5 other bytes").
std::string InputShape(std::string_view bytes);

// The recording thread's view of the decoder: after each Feed() (`bytes` the
// read) or Expire() (`bytes` empty), notes the shape of the input in which a
// sequence was dropped as unknown (InputShape: the typed text around it, a
// passphrase, is never written). A terminal sends one key per write, so the
// read is the key; a sequence cut off by the timeout came in the read before.
class DroppedInputNotes {
 public:
  void After(const DiagnosticLog& log, std::uint32_t dropped_before, std::uint32_t dropped_now, std::string_view bytes);

 private:
  std::string last_read_;
};

}  // namespace mkd
