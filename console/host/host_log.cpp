/*
 * Turns what the console host learns about its terminal into lines of the diagnostic log. At the
 * start one pass notes the environment, terminal, size, layout, replies and chosen modes; later
 * calls cover resizes, late replies and dropped input. Terminal replies are written with their
 * decoded values, but raw input goes through a shape first, which walks the bytes once and counts
 * typed text instead of quoting it. The one state kept between calls is the last read without a
 * drop, because a sequence that times out is reported after the read that brought it.
 */
#include "host/host_log.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace mkd {
namespace {

const char* ColourModeName(ColourMode mode) {
  switch (mode) {
    case ColourMode::TrueColour: return "24-bit";
    case ColourMode::Ansi16: return "the terminal's sixteen colours";
    case ColourMode::LinuxConsole: return "Linux console, VGA palette loaded";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler that warns
  // about unhandled enumerators can point here when a mode is added.
  return "?";
}

// "TERM=xterm COLORTERM unset": what a choice was made from.
std::string EnvNote(const Environment& env, std::initializer_list<EnvVar> vars) {
  std::string note;
  for (const EnvVar var : vars) {
    if (!note.empty()) note += ' ';
    note += EnvVarName(var);
    // Set-but-empty and unset stay distinct: the first gives "TERM=", the second "TERM unset".
    note += env.IsSet(var) ? "=" + std::string(env.Value(var)) : std::string(" unset");
  }
  return note;
}

std::string SizeText(const TerminalSize& size) {
  // Unknown means both numbers are 0; with only one of them 0 the numbers are printed as they are.
  if (size.rows == 0 && size.columns == 0) return "unknown, taken as 80 x 25";
  return std::to_string(size.columns) + " x " + std::to_string(size.rows) + " (columns x rows)";
}

void NoteLayout(const DiagnosticLog& log, const Renderer& renderer) {
  // The size test comes first, so a terminal with the minimum rows that is still too small gets
  // the notice line and not the 24-row one.
  if (renderer.TooSmall()) {
    log.Note("layout", "too small for the screen: the size notice is shown");
  } else if (renderer.TerminalRows() == kMinTerminalRows) {
    log.Note("layout", "24 rows: the key line on row 24, 23 rows of the text window above it, following the cursor");
  } else {
    log.Note("layout", "the whole screen at the top left");
  }
}

const char* TerminalNameText(TerminalName name) {
  switch (name) {
    case TerminalName::Unknown: return "unknown";
    case TerminalName::Xterm: return "xterm";
    case TerminalName::XtermJs: return "xterm.js";
    case TerminalName::Libvterm: return "libvterm";
    case TerminalName::Tmux: return "tmux";
    case TerminalName::Screen: return "GNU screen";
    case TerminalName::Vte: return "VTE";
    case TerminalName::Kitty: return "kitty";
    case TerminalName::Foot: return "foot";
    case TerminalName::WezTerm: return "WezTerm";
    case TerminalName::ITerm2: return "iTerm2";
  }
  return "?";
}

// One escape sequence from `at` (an ESC) as InputShape() shows it; `at`
// moves past it.
std::string SequenceShape(std::string_view bytes, std::size_t& at) {
  // The caller guarantees an ESC at `at`. `begin` stays on it, so every length counts the ESC, and
  // `at` always advances by at least one byte, which keeps InputShape()'s loop moving.
  const std::size_t begin = at++;
  const auto length = [&] { return std::to_string(at - begin) + " bytes"; };
  if (at == bytes.size()) return "ESC alone";
  const char intro = bytes[at++];
  if (intro == '[') {
    std::string shape = "CSI";
    // Only one private marker is split off; a further one falls in the parameter range below and
    // is counted there.
    if (at < bytes.size() && std::string_view("<=>?").find(bytes[at]) != std::string_view::npos) {
      shape = shape + ' ' + bytes[at++];
    }
    // Parameters are counted and their values left out. Each ";" closes one, even an empty one,
    // and the last is added after the loop: "1;5" counts 1 at the ";" and ends at 2, ";" alone
    // also gives 2, and no parameter bytes give 0.
    int parameters = 0;
    bool in_parameter = false;
    std::string intermediates;
    while (at < bytes.size() && bytes[at] >= 0x30 && bytes[at] <= 0x3F) {
      if (bytes[at] == ';') {
        ++parameters;
        in_parameter = false;
      } else if (!in_parameter) {
        in_parameter = true;
      }
      ++at;
    }
    if (in_parameter || parameters > 0) ++parameters;
    while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] <= 0x2F) intermediates += bytes[at++];
    shape += " with " + std::to_string(parameters) + (parameters == 1 ? " parameter" : " parameters");
    if (!intermediates.empty()) shape += ", intermediate " + intermediates;
    // A byte outside the final range is not consumed: the sequence is called cut off and the
    // caller goes on from that byte, so an ESC there opens the next item.
    if (at < bytes.size() && bytes[at] >= 0x40 && bytes[at] <= 0x7E) {
      shape = shape + ", final " + bytes[at];
      // Step over the final byte before length() is called, since it measures up to `at`: ESC [ 1
      // ; 5 A gives "CSI with 2 parameters, final A, 6 bytes".
      ++at;
      shape += ", " + length();
    } else {
      shape += ", cut off after " + length();
    }
    return shape;
  }
  if (intro == 'O') {
    if (at < bytes.size() && bytes[at] >= 0x40 && bytes[at] <= 0x7E) {
      std::string shape = std::string("SS3, final ") + bytes[at];
      ++at;
      return shape + ", " + length();
    }
    return "SS3 cut off";
  }
  if (intro == ']' || intro == 'P') {
    // A string up to BEL or ST (ESC \); its content is not shown.
    while (at < bytes.size() && bytes[at] != '\a' && bytes[at] != '\x1b') ++at;
    bool ended = at < bytes.size() && bytes[at] == '\a';
    if (ended) ++at;
    // An ESC ends the string only when a backslash follows. Otherwise `at` stays on the ESC, the
    // string counts as cut off and the ESC starts the next sequence.
    if (!ended && at + 1 < bytes.size() && bytes[at + 1] == '\\') {
      at += 2;
      ended = true;
    }
    return std::string(intro == ']' ? "OSC" : "DCS") + " string, " + (ended ? "" : "cut off after ") + length();
  }
  return "ESC and one more byte";
}

// Items listed before the rest is only counted: a pasted block with one
// unknown sequence in it makes one line of the log, not a page.
constexpr int kMaxShapeItems = 8;

}  // namespace

// Runs of bytes outside sequences become one item each, in their place among the sequences: "ab"
// followed by ESC [ A gives "5 bytes: 2 other bytes; CSI with 0 parameters, final A, 3 bytes".
std::string InputShape(std::string_view bytes) {
  std::string shape = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte:" : " bytes:");
  int items = 0;
  std::size_t others = 0;
  std::size_t at = 0;
  const auto add = [&](const std::string& item) {
    // `items` goes on counting past the limit so that the remainder can be told at the end: with
    // 11 items, 8 are listed and "; 3 others" follows.
    if (items++ < kMaxShapeItems) shape += (items == 1 ? " " : "; ") + item;
  };
  const auto flush_others = [&] {
    if (others != 0) add(std::to_string(others) + (others == 1 ? " other byte" : " other bytes"));
    others = 0;
  };
  while (at < bytes.size()) {
    if (bytes[at] != '\x1b') {
      ++others;
      ++at;
      continue;
    }
    // The pending run must go out before the sequence is added, or the items would stand out of
    // input order.
    flush_others();
    add(SequenceShape(bytes, at));
  }
  flush_others();
  if (items > kMaxShapeItems) shape += "; " + std::to_string(items - kMaxShapeItems) + " others";
  return shape;
}

std::string ReplyText(const TerminalReply& reply) {
  switch (reply.kind) {
    case TerminalReply::Kind::CursorPosition:
      return "cursor position " + std::to_string(reply.row) + ";" + std::to_string(reply.column);
    case TerminalReply::Kind::DeviceAttributes: return "device attributes (DA1)";
    default: break;
  }
  // The two kinds above are told by the reply alone; the others have to be interpreted first, and
  // what yields no answer ends as "other terminal report".
  const TerminalAnswer answer = ReadAnswer(reply);
  switch (answer.kind) {
    case TerminalAnswer::Kind::PenReport: {
      if (answer.foreground_rgb < 0) return "pen report (DECRQSS): no 24-bit foreground";
      char rgb[12];
      // The mask holds the value to six hex digits, which fit the buffer with their terminator;
      // %06X keeps leading zeros, so 0x000A0B prints as 000A0B.
      std::snprintf(rgb, sizeof rgb, "%06X", static_cast<unsigned>(answer.foreground_rgb) & 0xFFFFFFu);
      return std::string("pen report (DECRQSS): foreground #") + rgb;
    }
    case TerminalAnswer::Kind::Capability:
      return std::string("XTGETTCAP ") +
             (answer.capability == TerminalAnswer::Cap::Rgb  ? "RGB"
              : answer.capability == TerminalAnswer::Cap::Tc ? "Tc"
                                                             : "other") +
             ": " + (answer.present ? "yes" : "no");
    case TerminalAnswer::Kind::Identity:
      return std::string("identity (DA2 or XTVERSION): ") + TerminalNameText(answer.terminal) + ", version " +
             std::to_string(answer.version);
    case TerminalAnswer::Kind::None: break;
  }
  return "other terminal report";
}

// Call it once the replies have been applied to the renderer: the colour line compares the
// renderer's present mode with `from_environment`, and before that step the two would be equal.
void NoteStart(const DiagnosticLog& log, const Environment& env, const Terminal& terminal, const Renderer& renderer,
               const TerminalSize& size, const TerminalStart& found, int query_timeout_ms,
               ColourMode from_environment) {
  log.Note("terminal", EnvNote(env, {EnvVar::Term, EnvVar::ColorTerm, EnvVar::Tmux, EnvVar::Sty, EnvVar::SshConnection,
                                     EnvVar::SshTty}));
  log.Note("terminal", std::string("input ") + (terminal.InputIsTerminal() ? "a terminal" : "not a terminal") +
                           ", output " + (terminal.OutputIsTerminal() ? "a terminal" : "not a terminal") +
                           ", input mode " + (terminal.Mode() == InputMode::Raw ? "raw" : "unchanged"));
  log.Note("size", SizeText(size));
  NoteLayout(log, renderer);
  for (const TerminalReply& reply : found.replies) log.Note("start-up reply", ReplyText(reply));
  if (!found.answered) {
    log.Note("start-up reply",
             "no answer within " + std::to_string(query_timeout_ms) + " ms (or not asked: not a terminal)");
  }
  std::string colour =
      std::string(ColourModeName(renderer.Colours())) + " (" + EnvNote(env, {EnvVar::Term, EnvVar::ColorTerm});
  if (renderer.Colours() != from_environment) {
    colour += "; the environment gave " + std::string(ColourModeName(from_environment)) + ", the replies 24-bit";
  }
  log.Note("colour mode", colour + ")");
  log.Note("erase mode", renderer.Erases() == EraseMode::WriteBlanks
                             ? "blanks written out: inside GNU screen, whose erases use the default background"
                             : "erases fill with the current background");
  // Tested apart from `answered`, as a terminal may reply without giving a position. The fallback
  // named here matches the one Open() uses, so the two must change together.
  if (found.cursor) {
    log.Note("start-up reply",
             "cursor at row " + std::to_string(found.cursor->row) + ", column " + std::to_string(found.cursor->column));
  } else {
    log.Note("start-up reply", "no cursor position: taken as row 1, column 1");
  }
}

void NoteSize(const DiagnosticLog& log, const Renderer& renderer, const TerminalSize& size) {
  log.Note("size", "now " + SizeText(size));
  NoteLayout(log, renderer);
}

void NoteLateReply(const DiagnosticLog& log, const TerminalReply& reply) {
  log.Note("reply", "after the start, ignored: " + ReplyText(reply));
}

// Call it after every decode, drop or not, because the reads without a drop are what a later
// timeout is explained by. Comparing for equality keeps working if the counter wraps.
void DroppedInputNotes::After(const DiagnosticLog& log, std::uint32_t dropped_before, std::uint32_t dropped_now,
                              std::string_view bytes) {
  if (dropped_now == dropped_before) {
    // An empty `bytes` is a timeout, which must not wipe the remembered read. The copy is the raw
    // input, so it may reach the log only through InputShape().
    if (!bytes.empty()) last_read_.assign(bytes);
    return;
  }
  if (!bytes.empty()) {
    log.Note("keys", "dropped as unknown, in input of " + InputShape(bytes));
    last_read_.clear();
  } else {
    // If a read of ESC [ is followed by a timeout that drops it, the line ends "2 bytes: CSI with
    // 0 parameters, cut off after 2 bytes".
    log.Note("keys", "dropped a sequence cut off by the timeout, after input of " + InputShape(last_read_));
  }
}

}  // namespace mkd
