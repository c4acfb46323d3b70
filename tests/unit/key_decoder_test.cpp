// Key decoder: terminal bytes to PC key presses.
//
// Sequences are from xterm's ctlseqs ("PC-Style Function Keys", "VT220-Style
// Function Keys", modifyOtherKeys), the Linux kernel's default keymap, the
// rxvt-unicode key-code table, tmux's input-keys.c, the kitty keyboard
// protocol and ncurses' terminfo.src (old xterm, VTE and vt420pc forms). PC
// words are the BIOS INT 16h words: AH the key code, AL the character.
#include "core/key_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mkd {

// GoogleTest finds this printer through argument-dependent lookup, which searches the namespace of
// KeyPress itself. It therefore stands in mkd and not in the unnamed namespace below, where the
// lookup would miss it and a failed comparison would print raw bytes. A std::variant is printed
// through the printer of the alternative it holds, so lists of Event use it too.
void PrintTo(const KeyPress& key, std::ostream* os) {
  // The longest text, with three two-digit bytes and a ten-digit modifier value, takes 50 bytes
  // with its terminator, so it fits.
  char text[64];
  // The code and the make code are printed apart because they differ for modified function keys:
  // Shift+F2 has key 0x55 but make 0x3C.
  std::snprintf(text, sizeof text, "{char 0x%02X, key 0x%02X, make 0x%02X, mods %u}", key.character, key.key_code,
                key.make_code, static_cast<unsigned>(key.modifiers));
  *os << text;
}

// Prints the fields of all reply kinds whatever the kind is, so a mismatch in a field that should
// have kept its default shows up in the failure text as well. It must stay outside the unnamed
// namespace for the same lookup reason as the KeyPress printer.
void PrintTo(const TerminalReply& reply, std::ostream* os) {
  *os << "{reply " << static_cast<int>(reply.kind) << ", " << reply.row << ";" << reply.column << ", DA2 "
      << reply.model << ";" << reply.version << ", text \"" << reply.Text() << "\"}";
}

namespace {

using namespace std::literals;

// Short names keep the key table to one row per form. A key press carries the modifiers that were
// held, even when only one of them chose the key code: Ctrl+Shift+F2 expects kS | kC although its
// code 0x5F is the Ctrl one.
constexpr Modifiers kN = Modifiers::None;
constexpr Modifiers kS = Modifiers::Shift;
constexpr Modifiers kA = Modifiers::Alt;
constexpr Modifiers kC = Modifiers::Ctrl;

using Event = std::variant<KeyPress, TerminalReply>;
using Events = std::vector<Event>;

// Keys and replies go into one list in the order the decoder hands them out, so a comparison
// checks their order against each other as well as their contents.
struct Recorder final : KeyDecoder::Sink {
  // Grows over all calls that share the recorder. A test that wants only later events has to clear
  // it or use a new one.
  Events events;
  void OnKey(const KeyPress& key) override { events.emplace_back(key); }
  void OnReply(const TerminalReply& reply) override { events.emplace_back(reply); }
};

// The arguments follow the table's columns: character, key code, make code, modifiers. A character
// of 0 means a key that types nothing, such as F2 with K(0, 0x3C, 0x3C).
constexpr KeyPress K(std::uint8_t character, std::uint8_t key_code, std::uint8_t make_code, Modifiers mods = kN) {
  return {character, key_code, make_code, mods};
}

// Keys that several tests expect. Being unmodified, they also reveal a leftover ESC or prefix: if
// one were still held, the press would come out with Alt or not at all.
const KeyPress kEscKey = K(27, 0x01, 0x01);
const KeyPress kEnterKey = K(13, 0x1C, 0x1C);
const KeyPress kUpKey = K(0, 0x48, 0x48);
const KeyPress kZKey = K('z', 0x2C, 0x2C);

// Sets only the kind and the position; the remaining fields keep their defaults, as they do in a
// report from the decoder. Row and column are the numbers as sent, so "25;80" gives Cpr(25, 80).
TerminalReply Cpr(int row, int column) { return {TerminalReply::Kind::CursorPosition, row, column}; }
// Carries nothing but its kind. The tests expect this same value for "?6c", "?1;2c" and the long
// list of a richer terminal, so the parameters of a DA1 reply are not passed on.
const TerminalReply kDa1{TerminalReply::Kind::DeviceAttributes};
// Stands for replies that are recognised and consumed but whose contents are not passed on, such
// as OSC answers, mode reports and control strings too long to keep.
const TerminalReply kOtherReply{TerminalReply::Kind::Other};

// Builds the expected control string reply from the bytes between ESC P and ST, without either of
// them. The text must fit into the reply's own buffer, since the copy does not check, and its
// length must fit into eight bits.
TerminalReply Dcs(std::string_view text) {
  TerminalReply reply{TerminalReply::Kind::ControlString};
  std::copy(text.begin(), text.end(), reply.text.begin());
  reply.text_length = static_cast<std::uint8_t>(text.size());
  return reply;
}
// A version of -1 stands for a parameter that was not sent: "\033[>84c" is expected as Da2(84,
// -1), which keeps it apart from a version sent as 0.
TerminalReply Da2(std::int32_t model, std::int32_t version) {
  TerminalReply reply{TerminalReply::Kind::SecondaryAttributes};
  reply.model = model;
  reply.version = version;
  return reply;
}

// Makes terminal bytes readable in failure messages. For example, "\033[1;5\r" becomes "ESC
// [1;5<0D>".
std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Plain char may be signed. Without the conversion 0xC3 would be negative, count as below 0x20
    // and be formatted as a sign-extended value with many more digits than two.
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x1B) {
      out += "ESC ";
    } else if (b < 0x20 || b >= 0x7F) {
      // The formatted text is four characters, as in "<0D>", plus the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes (0: whole) at time `now`.
Events Decode(KeyDecoder& decoder, std::string_view bytes, std::size_t piece = 0, KeyDecoder::Millis now = 0) {
  // New for each call, so the result holds only what these bytes produced. The decoder belongs to
  // the caller and keeps its state, which lets a test feed one decoder in several calls and look
  // at each result alone.
  Recorder recorder;
  // One more than the size makes the first piece cover everything, and keeps the step above zero.
  if (piece == 0) piece = bytes.size() + 1;
  // substr() shortens the last piece when fewer bytes are left. Expire() is never called here, so
  // bytes still held at the end give no event; tests of held bytes drive the decoder themselves.
  for (std::size_t i = 0; i < bytes.size(); i += piece) decoder.Feed(bytes.substr(i, piece), now, recorder);
  return recorder.events;
}

// Starts from a decoder with no history and feeds everything at time 0, so no timeout can pass
// between two pieces and the result depends on the bytes alone.
Events Decode(std::string_view bytes, std::size_t piece = 0) {
  KeyDecoder decoder;
  return Decode(decoder, bytes, piece);
}

// One row of the table: a form and the single key it must give. Several rows share a key, since
// terminals encode the same key differently; the tests compare the whole press, modifiers
// included.
struct KeyCase {
  // A view with its own length, made with the sv suffix. The row for Ctrl+Space is a single NUL
  // byte, which a plain C string would take for an empty one.
  std::string_view bytes;
  KeyPress key;
  // Only labels the failure trace; no expectation depends on it.
  const char* sent_by;
};

// Every form a terminal sends, with the PC key it stands for. The F2 block
// comes first: every encoding of every terminal, with Shift, Ctrl and Alt,
// must carry make code 0x3C.
// clang-format off
const KeyCase kKeyCases[] = {
    // bytes                 char key   make  mods     sent by
    {"\033OQ"sv,             K(0, 0x3C, 0x3C),         "F2: xterm, VT220, tmux, screen"},
    {"\033[[B"sv,            K(0, 0x3C, 0x3C),         "F2: Linux console"},
    {"\033[12~"sv,           K(0, 0x3C, 0x3C),         "F2: rxvt, urxvt, xterm oldXtermFKeys, vt420pc, kitty"},
    {"\033[Q"sv,             K(0, 0x3C, 0x3C),         "F2: kitty, disambiguate flag"},
    {"\033[1;2Q"sv,          K(0, 0x55, 0x3C, kS),     "Shift+F2: xterm, tmux, VTE"},
    {"\033[1;5Q"sv,          K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: xterm, tmux, VTE"},
    {"\033[1;3Q"sv,          K(0, 0x69, 0x3C, kA),     "Alt+F2: xterm, tmux, VTE"},
    {"\033[1;6Q"sv,          K(0, 0x5F, 0x3C, kS | kC), "Ctrl+Shift+F2: Ctrl wins over Shift"},
    {"\033[1;4Q"sv,          K(0, 0x69, 0x3C, kS | kA), "Alt+Shift+F2: Alt wins"},
    {"\033[1;7Q"sv,          K(0, 0x69, 0x3C, kA | kC), "Ctrl+Alt+F2: Alt wins"},
    {"\033[1;8Q"sv,          K(0, 0x69, 0x3C, kS | kA | kC), "Ctrl+Alt+Shift+F2"},
    {"\033[1;9Q"sv,          K(0, 0x3C, 0x3C),         "Meta+F2: xterm reporting Meta, no PC modifier"},
    {"\033[1;13Q"sv,         K(0, 0x5F, 0x3C, kC),     "Meta+Ctrl+F2: xterm"},
    {"\033O2Q"sv,            K(0, 0x55, 0x3C, kS),     "Shift+F2: xterm modifyFunctionKeys:0, XFree86 4.0 xterm"},
    {"\033O5Q"sv,            K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: old xterm"},
    {"\033O3Q"sv,            K(0, 0x69, 0x3C, kA),     "Alt+F2: old xterm"},
    {"\033O1;2Q"sv,          K(0, 0x55, 0x3C, kS),     "Shift+F2: older VTE"},
    {"\033O1;5Q"sv,          K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: older VTE"},
    {"\033O1;3Q"sv,          K(0, 0x69, 0x3C, kA),     "Alt+F2: older VTE"},
    {"\033[12;2~"sv,         K(0, 0x55, 0x3C, kS),     "Shift+F2: vt420pc, xterm+r6f2, kitty's legacy form"},
    {"\033[12;5~"sv,         K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: vt420pc, kitty"},
    {"\033[12;3~"sv,         K(0, 0x69, 0x3C, kA),     "Alt+F2: vt420pc, kitty"},
    {"\033[12^"sv,           K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: rxvt"},
    {"\033\033[12~"sv,       K(0, 0x69, 0x3C, kA),     "Alt+F2: rxvt (Meta sends ESC first)"},
    {"\033\033[12^"sv,       K(0, 0x69, 0x3C, kA | kC), "Ctrl+Alt+F2: rxvt"},
    {"\033\033OQ"sv,         K(0, 0x69, 0x3C, kA),     "Alt+F2: ESC-prefix terminal passed through screen"},
    {"\033[1;5:1Q"sv,        K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: kitty press event"},
    {"\033[1;5:2Q"sv,        K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: kitty repeat event"},
    {"\033[1;69Q"sv,         K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: kitty with Caps Lock on"},
    {"\033[12;133~"sv,       K(0, 0x5F, 0x3C, kC),     "Ctrl+F2: kitty legacy form with Num Lock on"},

    // F1, F3-F12
    {"\033OP"sv,             K(0, 0x3B, 0x3B),         "F1: xterm, VT220, tmux, screen"},
    {"\033OR"sv,             K(0, 0x3D, 0x3D),         "F3: xterm, VT220, tmux, screen"},
    {"\033OS"sv,             K(0, 0x3E, 0x3E),         "F4: xterm, VT220, tmux, screen"},
    {"\033[11~"sv,           K(0, 0x3B, 0x3B),         "F1: rxvt, old xterm, kitty"},
    {"\033[13~"sv,           K(0, 0x3D, 0x3D),         "F3: rxvt, kitty"},
    {"\033[14~"sv,           K(0, 0x3E, 0x3E),         "F4: rxvt, old xterm, kitty"},
    {"\033[[A"sv,            K(0, 0x3B, 0x3B),         "F1: Linux console"},
    {"\033[[C"sv,            K(0, 0x3D, 0x3D),         "F3: Linux console"},
    {"\033[[D"sv,            K(0, 0x3E, 0x3E),         "F4: Linux console"},
    {"\033[[E"sv,            K(0, 0x3F, 0x3F),         "F5: Linux console"},
    {"\033[P"sv,             K(0, 0x3B, 0x3B),         "F1: kitty"},
    {"\033[S"sv,             K(0, 0x3E, 0x3E),         "F4: kitty"},
    {"\033[15~"sv,           K(0, 0x3F, 0x3F),         "F5: all but the Linux console"},
    {"\033[17~"sv,           K(0, 0x40, 0x40),         "F6"},
    {"\033[18~"sv,           K(0, 0x41, 0x41),         "F7"},
    {"\033[19~"sv,           K(0, 0x42, 0x42),         "F8"},
    {"\033[20~"sv,           K(0, 0x43, 0x43),         "F9"},
    {"\033[21~"sv,           K(0, 0x44, 0x44),         "F10"},
    {"\033[23~"sv,           K(0, 0x85, 0x57),         "F11 (rxvt, Linux console: also Shift+F1)"},
    {"\033[24~"sv,           K(0, 0x86, 0x58),         "F12 (rxvt, Linux console: also Shift+F2)"},
    {"\033[1;2P"sv,          K(0, 0x54, 0x3B, kS),     "Shift+F1: xterm"},
    {"\033[1;2R"sv,          K(0, 0x56, 0x3D, kS),     "Shift+F3: xterm, tmux, no cursor query outstanding"},
    {"\033[1;5S"sv,          K(0, 0x61, 0x3E, kC),     "Ctrl+F4: xterm"},
    {"\033[13;2~"sv,         K(0, 0x56, 0x3D, kS),     "Shift+F3: kitty"},
    {"\033[21;3~"sv,         K(0, 0x71, 0x44, kA),     "Alt+F10: xterm"},
    {"\033[23;5~"sv,         K(0, 0x89, 0x57, kC),     "Ctrl+F11: xterm"},
    {"\033[24;2~"sv,         K(0, 0x88, 0x58, kS),     "Shift+F12: xterm"},
    {"\033[24;5~"sv,         K(0, 0x8A, 0x58, kC),     "Ctrl+F12: xterm"},
    {"\033[24;3~"sv,         K(0, 0x8C, 0x58, kA),     "Alt+F12: xterm"},
    {"\033[25~"sv,           K(0, 0x56, 0x3D, kS),     "Shift+F3: rxvt, Linux console (xterm VT220: F13)"},
    {"\033[34~"sv,           K(0, 0x5D, 0x44, kS),     "Shift+F10: rxvt, Linux console"},
    {"\033[11^"sv,           K(0, 0x5E, 0x3B, kC),     "Ctrl+F1: rxvt"},
    {"\033[25^"sv,           K(0, 0x60, 0x3D, kS | kC), "Ctrl+Shift+F3: rxvt"},
    {"\033[23$"sv,           K(0, 0x87, 0x57, kS),     "Shift+F11: rxvt"},
    {"\033[24^"sv,           K(0, 0x8A, 0x58, kC),     "Ctrl+F12: rxvt (also Ctrl+Shift+F2)"},
    {"\033[23@"sv,           K(0, 0x89, 0x57, kS | kC), "Ctrl+Shift+F11: rxvt"},

    // Cursor keys
    {"\033[A"sv,             K(0, 0x48, 0x48),         "Up: normal cursor mode"},
    {"\033[B"sv,             K(0, 0x50, 0x50),         "Down: normal cursor mode"},
    {"\033[C"sv,             K(0, 0x4D, 0x4D),         "Right: normal cursor mode"},
    {"\033[D"sv,             K(0, 0x4B, 0x4B),         "Left: normal cursor mode"},
    {"\033OA"sv,             K(0, 0x48, 0x48),         "Up: application cursor mode"},
    {"\033OB"sv,             K(0, 0x50, 0x50),         "Down: application cursor mode"},
    {"\033OC"sv,             K(0, 0x4D, 0x4D),         "Right: application cursor mode"},
    {"\033OD"sv,             K(0, 0x4B, 0x4B),         "Left: application cursor mode"},
    {"\033[1;5A"sv,          K(0, 0x8D, 0x48, kC),     "Ctrl+Up: xterm, tmux, kitty"},
    {"\033[1;5B"sv,          K(0, 0x91, 0x50, kC),     "Ctrl+Down"},
    {"\033[1;5C"sv,          K(0, 0x74, 0x4D, kC),     "Ctrl+Right"},
    {"\033[1;5D"sv,          K(0, 0x73, 0x4B, kC),     "Ctrl+Left"},
    {"\033[1;3A"sv,          K(0, 0x98, 0x48, kA),     "Alt+Up"},
    {"\033[1;3B"sv,          K(0, 0xA0, 0x50, kA),     "Alt+Down"},
    {"\033[1;3C"sv,          K(0, 0x9D, 0x4D, kA),     "Alt+Right"},
    {"\033[1;3D"sv,          K(0, 0x9B, 0x4B, kA),     "Alt+Left"},
    {"\033[1;2D"sv,          K(0, 0x4B, 0x4B, kS),     "Shift+Left: Shift leaves the word alone"},
    {"\033[a"sv,             K(0, 0x48, 0x48, kS),     "Shift+Up: rxvt"},
    {"\033[d"sv,             K(0, 0x4B, 0x4B, kS),     "Shift+Left: rxvt"},
    {"\033Oa"sv,             K(0, 0x8D, 0x48, kC),     "Ctrl+Up: rxvt"},
    {"\033Od"sv,             K(0, 0x73, 0x4B, kC),     "Ctrl+Left: rxvt"},
    {"\033\033[D"sv,         K(0, 0x9B, 0x4B, kA),     "Alt+Left: rxvt"},
    {"\033[1;5:2D"sv,        K(0, 0x73, 0x4B, kC),     "Ctrl+Left: kitty repeat"},

    // Editing keys
    {"\033[H"sv,             K(0, 0x47, 0x47),         "Home: xterm normal mode, kitty"},
    {"\033OH"sv,             K(0, 0x47, 0x47),         "Home: xterm application mode"},
    {"\033[1~"sv,            K(0, 0x47, 0x47),         "Home: Linux console, tmux, screen"},
    {"\033[7~"sv,            K(0, 0x47, 0x47),         "Home: rxvt"},
    {"\033[F"sv,             K(0, 0x4F, 0x4F),         "End: xterm normal mode"},
    {"\033[4~"sv,            K(0, 0x4F, 0x4F),         "End: Linux console, tmux, screen"},
    {"\033[8~"sv,            K(0, 0x4F, 0x4F),         "End: rxvt"},
    {"\033[1;5H"sv,          K(0, 0x77, 0x47, kC),     "Ctrl+Home: xterm"},
    {"\033[1;3F"sv,          K(0, 0x9F, 0x4F, kA),     "Alt+End: xterm"},
    {"\033[2~"sv,            K(0, 0x52, 0x52),         "Insert"},
    {"\033[3~"sv,            K(0, 0x53, 0x53),         "Delete"},
    {"\033[3;5~"sv,          K(0, 0x93, 0x53, kC),     "Ctrl+Delete: xterm"},
    {"\033[3$"sv,            K(0, 0x53, 0x53, kS),     "Shift+Delete: rxvt"},
    {"\033[5~"sv,            K(0, 0x49, 0x49),         "Page Up"},
    {"\033[6~"sv,            K(0, 0x51, 0x51),         "Page Down"},
    {"\033[5^"sv,            K(0, 0x84, 0x49, kC),     "Ctrl+Page Up: rxvt"},
    {"\033[6;3~"sv,          K(0, 0xA1, 0x51, kA),     "Alt+Page Down: xterm"},
    {"\033[Z"sv,             K(0, 0x0F, 0x0F, kS),     "Shift+Tab: xterm, rxvt, tmux, kitty"},

    // Keypad
    {"\033[E"sv,             K(0, 0x4C, 0x4C),         "keypad 5, Num Lock off: xterm"},
    {"\033[G"sv,             K(0, 0x4C, 0x4C),         "keypad 5, Num Lock off: Linux console"},
    {"\033OM"sv,             K(13, 0x1C, 0x1C),        "keypad Enter: application keypad"},
    {"\033Op"sv,             K('0', 0x52, 0x52),       "keypad 0: application keypad"},
    {"\033Ow"sv,             K('7', 0x47, 0x47),       "keypad 7: application keypad"},
    {"\033Ok"sv,             K('+', 0x4E, 0x4E),       "keypad +: application keypad"},
    {"\033Oo"sv,             K('/', 0x35, 0x35),       "keypad /: application keypad"},

    // kitty keyboard protocol
    {"\033[27u"sv,           K(27, 0x01, 0x01),        "Esc: kitty, disambiguate flag"},
    {"\033[13u"sv,           K(13, 0x1C, 0x1C),        "Enter: kitty, all keys as escapes"},
    {"\033[127u"sv,          K(8, 0x0E, 0x0E),         "Backspace: kitty"},
    {"\033[9;5u"sv,          K(0, 0x94, 0x0F, kC),     "Ctrl+Tab: kitty"},
    {"\033[97;5u"sv,         K(1, 0x1E, 0x1E, kC),     "Ctrl+A: kitty"},
    {"\033[97;6u"sv,         K(1, 0x1E, 0x1E, kS | kC), "Ctrl+Shift+A: kitty (no legacy form)"},
    {"\033[97;2u"sv,         K('A', 0x1E, 0x1E, kS),   "Shift+A: kitty, all keys as escapes"},
    {"\033[97;3u"sv,         K(0, 0x1E, 0x1E, kA),     "Alt+A: kitty"},
    {"\033[99;5u"sv,         K(3, 0x2E, 0x2E, kC),     "Ctrl+C: kitty"},
    {"\033[49;5u"sv,         K(0, 0x00, 0x02, kC),     "Ctrl+1: kitty; the PC has no word for it"},
    {"\033[50;5u"sv,         K(0, 0x03, 0x03, kC),     "Ctrl+2: kitty"},
    {"\033[57399u"sv,        K('0', 0x52, 0x52),       "keypad 0: kitty"},
    {"\033[57414u"sv,        K(13, 0x1C, 0x1C),        "keypad Enter: kitty"},
    {"\033[57417u"sv,        K(0, 0x4B, 0x4B),         "keypad Left: kitty"},
    {"\033[233u"sv,          K(0x82, 0, 0),            "e acute: kitty, all keys as escapes"},

    // xterm modifyOtherKeys, tmux extended keys
    {"\033[27;5;13~"sv,      K(10, 0x1C, 0x1C, kC),    "Ctrl+Enter"},
    {"\033[27;5;9~"sv,       K(0, 0x94, 0x0F, kC),     "Ctrl+Tab"},
    {"\033[27;2;32~"sv,      K(' ', 0x39, 0x39, kS),   "Shift+Space"},
    {"\033[27;3;97~"sv,      K(0, 0x1E, 0x1E, kA),     "Alt+A"},
    {"\033[27;6;65~"sv,      K(1, 0x1E, 0x1E, kS | kC), "Ctrl+Shift+A"},

    // Single bytes
    {"a"sv,                  K('a', 0x1E, 0x1E),       "a"},
    {"A"sv,                  K('A', 0x1E, 0x1E, kS),   "A"},
    {"z"sv,                  kZKey,                    "z"},
    {"1"sv,                  K('1', 0x02, 0x02),       "1"},
    {"0"sv,                  K('0', 0x0B, 0x0B),       "0"},
    {"!"sv,                  K('!', 0x02, 0x02, kS),   "!"},
    {" "sv,                  K(' ', 0x39, 0x39),       "Space"},
    {"~"sv,                  K('~', 0x29, 0x29, kS),   "~"},
    {"\\"sv,                 K('\\', 0x2B, 0x2B),      "backslash"},
    {"\""sv,                 K('"', 0x28, 0x28, kS),   "double quote"},
    {"\r"sv,                 kEnterKey,                "Enter"},
    {"\x7f"sv,               K(8, 0x0E, 0x0E),         "Backspace: DEL (Linux console, urxvt, tmux, most)"},
    {"\b"sv,                 K(8, 0x0E, 0x0E),         "Backspace: BS (xterm backarrowKey)"},
    {"\t"sv,                 K(9, 0x0F, 0x0F),         "Tab"},
    {"\n"sv,                 K(10, 0x24, 0x24, kC),    "Ctrl+J"},
    {"\x03"sv,               K(3, 0x2E, 0x2E, kC),     "Ctrl+C"},
    {"\x01"sv,               K(1, 0x1E, 0x1E, kC),     "Ctrl+A"},
    {"\x11"sv,               K(0x11, 0x10, 0x10, kC),  "Ctrl+Q"},
    {"\x1a"sv,               K(0x1A, 0x2C, 0x2C, kC),  "Ctrl+Z"},
    {"\x1c"sv,               K(0x1C, 0x2B, 0x2B, kC),  "Ctrl+backslash"},
    {"\x1d"sv,               K(0x1D, 0x1B, 0x1B, kC),  "Ctrl+]"},
    {"\x1e"sv,               K(0x1E, 0x07, 0x07, kC),  "Ctrl+^"},
    {"\x1f"sv,               K(0x1F, 0x0C, 0x0C, kC),  "Ctrl+_"},
    {"\0"sv,                 K(0, 0x03, 0x03, kC),     "Ctrl+Space, Ctrl+@"},

    // Alt as an ESC prefix
    {"\033a"sv,              K(0, 0x1E, 0x1E, kA),     "Alt+a"},
    {"\033A"sv,              K(0, 0x1E, 0x1E, kS | kA), "Alt+Shift+A"},
    {"\0331"sv,              K(0, 0x78, 0x02, kA),     "Alt+1"},
    {"\033 "sv,              K(' ', 0x39, 0x39, kA),   "Alt+Space"},
    {"\033\x7f"sv,           K(0, 0x0E, 0x0E, kA),     "Alt+Backspace"},
    {"\033\r"sv,             K(0, 0x1C, 0x1C, kA),     "Alt+Enter"},
    {"\033\t"sv,             K(0, 0xA5, 0x0F, kA),     "Alt+Tab"},
    {"\033\x03"sv,           K(0, 0x2E, 0x2E, kA | kC), "Ctrl+Alt+C"},

    // UTF-8
    {"\xc3\xa9"sv,           K(0x82, 0, 0),            "e acute"},
    {"\xc2\xa5"sv,           K(0x9D, 0, 0),            "yen sign"},
    {"\xce\xb2"sv,           K(0xE1, 0, 0),            "Greek beta: the kernel's glyph for 0xE1"},
    {"\xe2\x96\x91"sv,       K(0xB0, 0, 0),            "light shade"},
    {"\xe2\x82\xac"sv,       K(0, 0, 0),               "euro sign: not in code page 437"},
    {"\xe2\x99\xaa"sv,       K(0, 0, 0),               "eighth note: its byte 0x0D is Enter, not typed"},
    {"\xf0\x9f\x98\x80"sv,   K(0, 0, 0),               "emoji"},
    {"\033\xc3\xa9"sv,       K(0, 0, 0, kA),           "Alt+e acute"},
};
// clang-format on

TEST(KeyDecoderTable, EachFormIsOneKeyWhereverTheBytesAreSplit) {
  // Cuts each form in two at each possible place. "\033[1;5Q" has six bytes and so is tried seven
  // times. Cut after its first byte, the decoder holds a lone ESC and must still join it to
  // "[1;5Q" to give Ctrl+F2, not Esc and five typed characters.
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(std::string(c.sent_by) + " <" + Printable(c.bytes) + ">");
    // A list of exactly one event, so an extra key or a stray reply fails as surely as a missing
    // key.
    const Events expected{c.key};
    // Both ends are included. At 0 and at the full length one of the two feeds is empty, which
    // must neither produce a key nor disturb what is held.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      KeyDecoder decoder;
      Recorder recorder;
      // Both halves arrive at time 0, before any deadline can pass, so the cut alone must not
      // change the result.
      decoder.Feed(c.bytes.substr(0, split), 0, recorder);
      decoder.Feed(c.bytes.substr(split), 0, recorder);
      EXPECT_EQ(recorder.events, expected) << "split at " << split;
      // A complete form never waits for the Esc timeout.
      EXPECT_EQ(decoder.Deadline(), std::nullopt) << "split at " << split;
    }
    // Cuts at all places at once, which a single split does not: each state between two bytes has
    // to survive a return from Feed().
    EXPECT_EQ(Decode(c.bytes, 1), expected) << "byte by byte";
  }
}

// Puts the forms one after another through one decoder, to show that none leaves state behind that
// changes the next one. A form that consumed a byte too many, or left its modifiers set, would
// spoil the key after it.
TEST(KeyDecoderTable, AllFormsInOneStream) {
  std::string stream;
  Events expected;
  for (const KeyCase& c : kKeyCases) {
    // Stream and expectation grow in the same loop, one key for each form, so a new table row
    // needs no change here.
    stream += c.bytes;
    expected.emplace_back(c.key);
  }
  EXPECT_EQ(Decode(stream), expected);
  EXPECT_EQ(Decode(stream, 1), expected);
  // Pieces of seven bytes do not line up with the forms, so the cuts fall at varying places and a
  // piece may hold the end of one form and the start of another.
  EXPECT_EQ(Decode(stream, 7), expected);
}

// ---------------------------------------------------------------------------
// The Esc timeout, with time passed in.

TEST(KeyDecoderTiming, LoneEscIsTheEscKeyWhenTheTimeoutPasses) {
  // A lone ESC is ambiguous: it is the Esc key or the first byte of a sequence. The decoder holds
  // it and reports when the doubt ends.
  KeyDecoder decoder;
  Recorder recorder;
  decoder.Feed("\033", 100, recorder);
  EXPECT_TRUE(recorder.events.empty());
  // The deadline is absolute, on the same clock the caller passes to Feed(): 100 plus the timeout,
  // which the two calls below show to be 25.
  EXPECT_EQ(decoder.Deadline(), 100 + KeyDecoder::kDefaultEscTimeoutMs);
  // One millisecond early. Expire() may be called too soon, as by a wait that woke early, and must
  // then leave the ESC held.
  decoder.Expire(124, recorder);
  EXPECT_TRUE(recorder.events.empty());
  // The deadline itself already counts as passed; a caller that wakes exactly on time must not
  // have to wait again.
  decoder.Expire(125, recorder);
  EXPECT_EQ(recorder.events, Events{kEscKey});
  // With nothing held there must be no deadline, or the caller would keep waking for nothing.
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
}

// What the hosts' input waits block for: the time left, never negative, and
// no timeout at all when nothing is held.
TEST(KeyDecoderTiming, WaitTimeoutIsTheTimeLeftToTheDeadline) {
  KeyDecoder decoder;
  Recorder recorder;
  // No value is different from 0: it means block until input comes, while 0 means do not block at
  // all.
  EXPECT_EQ(decoder.WaitTimeoutMs(0), std::nullopt);
  decoder.Feed("\033", 100, recorder);
  // Held since 100, the ESC is due at 125. At 100 the whole 25 ms are left, at 110 there are 15,
  // and at 500 the difference of -375 is raised to 0, because many wait calls read a negative
  // timeout as "wait for ever".
  EXPECT_EQ(decoder.WaitTimeoutMs(100), KeyDecoder::kDefaultEscTimeoutMs);
  EXPECT_EQ(decoder.WaitTimeoutMs(110), KeyDecoder::kDefaultEscTimeoutMs - 10);
  EXPECT_EQ(decoder.WaitTimeoutMs(500), 0) << "a passed deadline is due at once";
}

TEST(KeyDecoderTiming, TimeoutIsAParameterWithinBounds) {
  Recorder recorder;
  // A value within the bounds is taken as given, so an ESC fed at time 0 is due at exactly 40.
  KeyDecoder decoder(40);
  decoder.Feed("\033", 0, recorder);
  EXPECT_EQ(decoder.Deadline(), 40);
  // Values outside the bounds are moved to the nearest one and not refused. 500 comes down to the
  // maximum, and 0 goes up to 1, so a held ESC still gets a deadline later than the moment it
  // arrived.
  EXPECT_EQ(KeyDecoder(500).EscTimeoutMs(), KeyDecoder::kMaxEscTimeoutMs);
  EXPECT_EQ(KeyDecoder(0).EscTimeoutMs(), 1);
}

// The timeout runs from the latest piece, not from the first. The ESC alone would be due at 25,
// but the piece at 20 moves the deadline to 45, so the last piece at 40 still joins and completes
// Ctrl+F2.
TEST(KeyDecoderTiming, PiecesWithinTheTimeoutOfEachOtherMakeOneKey) {
  KeyDecoder decoder;
  Recorder recorder;
  decoder.Feed("\033", 0, recorder);
  decoder.Feed("[1;", 20, recorder);
  EXPECT_EQ(decoder.Deadline(), 45);
  decoder.Feed("5Q", 40, recorder);
  EXPECT_EQ(recorder.events, Events{K(0, 0x5F, 0x3C, kC)});
}

// Feed() compares its time with the deadline before it looks at the new bytes. The ESC was due at
// 25, so it goes out as Esc and "[A" is then typed as two characters; joined, the three bytes
// would have been the Up key.
TEST(KeyDecoderTiming, FeedPastTheDeadlineSettlesFirst) {
  KeyDecoder decoder;
  Recorder recorder;
  decoder.Feed("\033", 0, recorder);
  decoder.Feed("[A", 25, recorder);  // no Expire() call in between
  EXPECT_EQ(recorder.events, (Events{kEscKey, K('[', 0x1A, 0x1A), K('A', 0x1E, 0x1E, kS)}));
}

// Also used by the tests below that never let a timeout pass. There the events are what the bytes
// give by themselves.
struct SettleCase {
  std::string_view bytes;
  // May be empty, when the held bytes mean nothing and are dropped.
  Events settled;  // everything out once the timeout has passed
  const char* why;
};

// Bytes held at the timeout follow three rules. An ESC with one character after it that could also
// be typed with Alt becomes that Alt key, so "\033[" is Alt+[. A sequence or UTF-8 character cut
// off later is dropped whole and types none of its bytes. An extra ESC in front of either was a
// key press of its own and comes out as Esc.
TEST(KeyDecoderTiming, WhatHeldBytesBecomeAtTheTimeout) {
  const SettleCase cases[] = {
      {"\033"sv, {kEscKey}, "lone Esc"},
      {"\033\033"sv, {kEscKey, kEscKey}, "Esc pressed twice"},
      {"\033\033\033"sv, {kEscKey, kEscKey, kEscKey}, "Esc pressed three times"},
      {"\033["sv, {K(0, 0x1A, 0x1A, kA)}, "Alt+["},
      {"\033O"sv, {K(0, 0x18, 0x18, kS | kA)}, "Alt+Shift+O"},
      {"\033P"sv, {K(0, 0x19, 0x19, kS | kA)}, "Alt+Shift+P, not a DCS"},
      {"\033]"sv, {K(0, 0x1B, 0x1B, kA)}, "Alt+], not an OSC"},
      {"\033\033["sv, {kEscKey, K(0, 0x1A, 0x1A, kA)}, "Esc, then Alt+["},
      {"\033[1;5"sv, {}, "cut-off CSI: dropped whole"},
      {"\033[["sv, {}, "cut-off Linux console function key"},
      {"\033O1;"sv, {}, "cut-off SS3"},
      {"\033\033[1;5"sv, {kEscKey}, "Esc before a cut-off sequence"},
      {"\xc3"sv, {}, "cut-off UTF-8"},
      {"\xe2\x82"sv, {}, "cut-off UTF-8"},
      {"\033\xc3"sv, {kEscKey}, "Esc before cut-off UTF-8"},
      {"\033]11;rgb:0000/0000/0000"sv, {}, "unterminated OSC"},
      {"\033P1$r0m\033"sv, {}, "DCS cut off before its ST"},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " <" + Printable(c.bytes) + ">");
    KeyDecoder decoder;
    Recorder recorder;
    decoder.Feed(c.bytes, 0, recorder);
    // Each kind of unfinished input has a deadline, strings and UTF-8 included, and all of them
    // use the Esc timeout. Fed at 0, the deadline equals the timeout itself.
    EXPECT_EQ(decoder.Deadline(), KeyDecoder::kDefaultEscTimeoutMs);
    decoder.Expire(KeyDecoder::kDefaultEscTimeoutMs, recorder);
    EXPECT_EQ(recorder.events, c.settled);
    // One Expire() settles everything, even three ESC bytes held together; no second deadline may
    // remain.
    EXPECT_EQ(decoder.Deadline(), std::nullopt);
    // Nothing is left over to swallow the next key.
    recorder.events.clear();
    // Sent well after the deadline. A decoder still inside a string would swallow it, and one
    // still holding an ESC would turn it into Alt+z.
    decoder.Feed("z", 100, recorder);
    EXPECT_EQ(recorder.events, Events{kZKey});
  }
}

// ---------------------------------------------------------------------------
// ESC ESC, and sequences ended by a byte that cannot continue them.

TEST(KeyDecoderEscape, EscEscIsAltOnlyBeforeAKeySequence) {
  // Some terminals send Alt plus a special key as an ESC before the key's usual sequence, so
  // "\033\033[A" is Alt+Up. The first ESC becomes Alt only if a key sequence follows. Before a
  // plain character, a reply, a key release or an unknown sequence it is the Esc key, and what
  // follows is decoded as if it stood alone.
  const SettleCase cases[] = {
      {"\033\033[A"sv, {K(0, 0x98, 0x48, kA)}, "rxvt Alt+Up"},
      {"\033\033a"sv, {kEscKey, K(0, 0x1E, 0x1E, kA)}, "Esc, then Alt+a"},
      {"\033\033\r"sv, {kEscKey, K(0, 0x1C, 0x1C, kA)}, "Esc, then Alt+Enter"},
      {"\033\033[99~"sv, {kEscKey}, "Esc, then an unknown sequence"},
      {"\033\033[?6c"sv, {kEscKey, kDa1}, "Esc, then a reply"},
      {"\033\033]11;x\a"sv, {kEscKey, kOtherReply}, "Esc, then an OSC reply"},
      {"\033\033[97;1:3u"sv, {kEscKey}, "Esc, then a key release"},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " <" + Printable(c.bytes) + ">");
    // No time passes and Expire() is not called, so the bytes themselves must settle whether the
    // first ESC was a key.
    EXPECT_EQ(Decode(c.bytes), c.settled);
    EXPECT_EQ(Decode(c.bytes, 1), c.settled);
  }
}

// The byte that breaks a sequence is not lost with it: "\033[1;5\r" drops the unfinished part and
// still gives Enter. A prefix of ESC and one character becomes its Alt key instead, as it does at
// the timeout. So "\033P" followed by a letter is Alt+Shift+P and the letter, while "\033P1" has
// begun a control string.
TEST(KeyDecoderEscape, AByteThatCannotContinueEndsTheSequenceAndCountsAfresh) {
  // The malformed UTF-8 cases give no key for the bad bytes, not even one without a character. The
  // overlong slash must not come out as '/', and the letter after the bad bytes must be typed as
  // usual.
  const SettleCase cases[] = {
      {"\033[1;5\r"sv, {kEnterKey}, "CSI cut off by Enter"},
      {"\033[1;5\033[A"sv, {kUpKey}, "CSI cut off by another sequence"},
      {"\033[\r"sv, {K(0, 0x1A, 0x1A, kA), kEnterKey}, "Alt+[, then Enter"},
      {"\033O\x7f"sv, {K(0, 0x18, 0x18, kS | kA), K(8, 0x0E, 0x0E)}, "Alt+O, then Backspace"},
      {"\033[[\r"sv, {kEnterKey}, "Linux prefix cut off"},
      {"\033Pa"sv, {K(0, 0x19, 0x19, kS | kA), K('a', 0x1E, 0x1E)}, "Alt+P, then a"},
      {"\033]x"sv, {K(0, 0x1B, 0x1B, kA), K('x', 0x2D, 0x2D)}, "Alt+], then x"},
      {"\033]11;rgb\033[A"sv, {kUpKey}, "OSC cut off by a key"},
      {"\033]11;rgb\r"sv, {kEnterKey}, "OSC cut off by Enter"},
      {"\033P1$r\x7f"sv, {K(8, 0x0E, 0x0E)}, "DCS cut off by Backspace"},
      // clang-format off
      {"\xc3" "a"sv, {K('a', 0x1E, 0x1E)}, "UTF-8 lead without its continuation"},
      {"\xc3\033[A"sv, {kUpKey}, "UTF-8 cut off by a key"},
      {"\x80" "a"sv, {K('a', 0x1E, 0x1E)}, "stray continuation byte"},
      {"\xff\xfe" "a"sv, {K('a', 0x1E, 0x1E)}, "bytes UTF-8 never uses"},
      {"\xc0\xaf" "a"sv, {K('a', 0x1E, 0x1E)}, "overlong slash"},
      {"\xed\xa0\x80" "a"sv, {K('a', 0x1E, 0x1E)}, "surrogate"},
      {"\xf4\x90\x80\x80" "a"sv, {K('a', 0x1E, 0x1E)}, "beyond U+10FFFF"},
      // clang-format on
  };
  // As above, nothing here waits for a deadline: the breaking byte alone settles what was held.
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " <" + Printable(c.bytes) + ">");
    EXPECT_EQ(Decode(c.bytes), c.settled);
    EXPECT_EQ(Decode(c.bytes, 1), c.settled);
  }
}

// ---------------------------------------------------------------------------
// Sequences that are not keys.

TEST(KeyDecoderUnknown, UnknownSequencesAreDroppedWhole) {
  // Ten thousand digits exceed any parameter the decoder can store or count. Although 'A' is the
  // final byte of the Up key, the sequence must be dropped and not be taken for Up with a cut or
  // wrapped number. The string needs a name, because the table below keeps only a view of it.
  const std::string long_digits = "\033[" + std::string(10000, '1') + "A";
  const std::string_view cases[] = {
      "\033[99~"sv,           // no such key
      "\033[1;5X"sv,          // no such final
      "\033[2P"sv,            // F1's final with a number that is not 1
      "\033Oz"sv,             // no such SS3 key
      "\033O "sv,             // SS3 and an intermediate
      "\033[[Z"sv,            // Linux prefix, no such key
      "\033[<0;10;5M"sv,      // SGR mouse report, never asked for
      "\033[?1049h"sv,        // a private mode setting echoed back
      "\033[1!p"sv,           // an intermediate
      "\033[1;2;3;4;5;6A"sv,  // more parameters than any key has
      "\033[1:2A"sv,          // subparameters where a key has none
      "\033[12;5;7~"sv,       // three parameters, not modifyOtherKeys
      long_digits,            // parameters far beyond what is stored
  };
  for (const std::string_view bytes : cases) {
    // Shortened so that the case with ten thousand digits does not fill the log.
    SCOPED_TRACE(Printable(bytes.substr(0, 40)));
    KeyDecoder decoder;
    // The 'z' shows where the sequence was taken to end. Too early and some of its bytes would be
    // typed before the 'z'; too late and the 'z' would be gone.
    EXPECT_EQ(Decode(decoder, std::string(bytes) + "z"), Events{kZKey});
    // Counted once for the whole sequence, not for each byte or parameter.
    EXPECT_EQ(decoder.DroppedSequenceCount(), 1u);
    // A second decoder, so that the run in single bytes starts with nothing held and nothing
    // remembered.
    KeyDecoder split;
    EXPECT_EQ(Decode(split, std::string(bytes) + "z", 1), Events{kZKey});
  }
}

// These also give neither key nor reply, but the decoder knows what they are, so they must not
// count as dropped. That keeps the counter a sign of sequences it does not understand. The plain
// cursor reports belong here only because no cursor query is outstanding.
TEST(KeyDecoderUnknown, KnownNonKeysAreConsumedQuietly) {
  const std::string_view cases[] = {
      "\033[97;1:3u"sv,  // kitty release of a
      "\033[1;5:3Q"sv,   // kitty release of Ctrl+F2
      "\033[I"sv,        // focus in
      "\033[O"sv,        // focus out
      "\033[5;10R"sv,    // a cursor report after its query was given up
      "\033[1;1R"sv,     // the same at row 1, column 1: not F3, whose m is 2..16
      "\033[57441u"sv,   // kitty: left Shift pressed alone
      "\033[57376u"sv,   // kitty: F13, which the PC does not have
  };
  for (const std::string_view bytes : cases) {
    SCOPED_TRACE(Printable(bytes));
    KeyDecoder decoder;
    EXPECT_EQ(Decode(decoder, std::string(bytes) + "z"), Events{kZKey});
    EXPECT_EQ(decoder.DroppedSequenceCount(), 0u);
  }
}

// The reply must match in all that the decoder keeps of it, not in its kind alone.
struct ReplyCase {
  std::string_view bytes;
  TerminalReply reply;
  const char* what;
};

// No query is announced to the decoder here. These forms cannot be confused with a key, so they
// are delivered as replies at any time; even the cursor report is, when it has the '?' that sets
// it apart from a modified F3.
TEST(KeyDecoderReplies, RepliesGoToTheSinkAndNeverBecomeKeys) {
  const ReplyCase cases[] = {
      {"\033[?12;40R"sv, Cpr(12, 40), "DECXCPR"},
      {"\033[?12;40;1R"sv, Cpr(12, 40), "DECXCPR with page (xterm at VT420 level)"},
      {"\033[?6c"sv, kDa1, "DA1: Linux console"},
      {"\033[?1;2c"sv, kDa1, "DA1: tmux, screen"},
      {"\033[?64;1;2;6;9;15;16;17;18;21;22;28c"sv, kDa1, "DA1: xterm, more parameters than stored"},
      {"\033[8;25;80t"sv, kOtherReply, "text area size"},
      {"\033[?1u"sv, kOtherReply, "kitty keyboard flags"},
      {"\033[0n"sv, kOtherReply, "device status OK"},
      {"\033[?2004;2$y"sv, kOtherReply, "DECRPM, private mode"},
      {"\033[4;1$y"sv, kOtherReply, "DECRPM, ANSI mode"},
      // DCS strings and DA2 are handed on as they came; what they say is
      // read by the terminal profile (terminal_profile_test.cpp).
      {"\033]11;rgb:0000/0000/0000\a"sv, kOtherReply, "OSC 11 ended by BEL"},
      {"\033]4;1;rgb:aa/00/00\033\\"sv, kOtherReply, "OSC 4 ended by ST"},
      {"\033P!|00000000\033\\"sv, Dcs("!|00000000"), "DA3"},
      {"\033P1$r0;38:2::1:2:3m\033\\"sv, Dcs("1$r0;38:2::1:2:3m"), "DECRQSS of the pen"},
      {"\033P0$r\033\\"sv, Dcs("0$r"), "DECRQSS: request not understood"},
      {"\033P1+r524742=38\033\\"sv, Dcs("1+r524742=38"), "XTGETTCAP"},
      {"\033P>|XTerm(379)\033\\"sv, Dcs(">|XTerm(379)"), "XTVERSION"},
      {"\033[>41;379;0c"sv, Da2(41, 379), "DA2: xterm"},
      {"\033[>1;95c"sv, Da2(1, 95), "DA2 without its third parameter"},
      {"\033[>84c"sv, Da2(84, -1), "DA2 with its model alone"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " <" + Printable(c.bytes) + ">");
    // The key behind the reply shows that the whole reply was consumed, its terminator included:
    // an ST whose backslash was left over would type that backslash first.
    const std::string bytes = std::string(c.bytes) + "z";
    const Events expected{c.reply, kZKey};
    EXPECT_EQ(Decode(bytes), expected);
    EXPECT_EQ(Decode(bytes, 1), expected);
  }
}

// The string between ESC P and ST is 96 bytes: 4 at the start, 40 times 2 in the loop and 12 at
// the end. It must be reported as a reply without its text and not as a shortened control string,
// which a reader could take for a complete answer.
TEST(KeyDecoderReplies, AReplyLongerThanKeptIsConsumedWhole) {
  std::string reply = "\033P1$r0";
  for (int i = 0; i < 40; ++i) reply += ";1";
  reply += ";38;2;1;2;3m\033\\z";
  EXPECT_EQ(Decode(reply), (Events{kOtherReply, kZKey}));
}

// "CSI 1;m R" has two meanings: the cursor is in row 1, column m, or F3 was pressed with a
// modifier. Only the caller knows whether it has asked, so ExpectCursorReport() switches the
// reading.
TEST(KeyDecoderReplies, CursorReportOrModifiedF3DependsOnAnOutstandingQuery) {
  KeyDecoder decoder;
  // Receives only what ExpectCursorReport() itself hands out; each Decode() call returns its
  // events from a recorder of its own.
  Recorder recorder;
  EXPECT_EQ(Decode(decoder, "\033[1;2R"), Events{K(0, 0x56, 0x3D, kS)});
  decoder.ExpectCursorReport(true, recorder);
  // Row 25 cannot be a modified F3, whose first number is 1, so this report goes out at once and
  // is not held back.
  EXPECT_EQ(Decode(decoder, "\033[25;80R"), Events{Cpr(25, 80)});
  EXPECT_EQ(Decode(decoder, "\033OR"), Events{K(0, 0x3D, 0x3D)}) << "unmodified F3 is never a report";
  decoder.ExpectCursorReport(false, recorder);
  // Ending the query hands out a report that is still held. Here none is, so the list stays empty.
  EXPECT_EQ(recorder.events, Events{});
  EXPECT_EQ(Decode(decoder, "\033[1;5R"), Events{K(0, 0x60, 0x3D, kC)});
  // With the query over, a report that cannot be F3 is swallowed: it is neither a key nor an
  // answer to anything.
  EXPECT_EQ(Decode(decoder, "\033[25;80R"), Events{});
}

// While the query is outstanding, `CSI 1;m R` is the report only if it is
// the last one before the fence (or the query's end); one that another
// report follows was Shift/Ctrl/Alt+F3.
TEST(KeyDecoderReplies, DuringAQueryTheLastReportBeforeTheFenceIsTheAnswer) {
  // The two F3 presses that have the same bytes as reports: "\033[1;2R" is Shift+F3 or row 1,
  // column 2, and "\033[1;3R" is Alt+F3 or row 1, column 3.
  const KeyPress shift_f3 = K(0, 0x56, 0x3D, kS);
  const KeyPress alt_f3 = K(0, 0x6A, 0x3D, kA);
  struct Case {
    std::string_view bytes;
    // Includes a held report that comes out only when the query is ended.
    Events events;  // ending the query included
    const char* what;
  };
  // An ambiguous report is held until something settles it. In "\033[1;2R\033[7;1R" the second
  // report shows that the first was Shift+F3. With a DA1 reply next, the held one is the answer
  // and is handed out before the DA1. In the last case nothing settles it, so the 'z' typed later
  // overtakes it and the report follows when the query ends.
  const Case cases[] = {
      {"\033[1;2R\033[?1;2c"sv, {Cpr(1, 2), kDa1}, "the report from row 1, column 2"},
      {"\033[1;2R\033[7;1R\033[?1;2c"sv, {shift_f3, Cpr(7, 1), kDa1}, "Shift+F3, then the report"},
      {"\033[7;1R\033[1;2R\033[?6c"sv, {Cpr(7, 1), Cpr(1, 2), kDa1}, "a report, then the last one"},
      {"\033[1;2R\033[1;3R\033[?6c"sv, {shift_f3, Cpr(1, 3), kDa1}, "Shift+F3, then the report from (1, 3)"},
      {"\033[1;3R\033[?5;6R\033[?6c"sv, {alt_f3, Cpr(5, 6), kDa1}, "Alt+F3, then a DECXCPR"},
      {"\033[1;2Rz"sv, {kZKey, Cpr(1, 2)}, "no fence: the last report is the answer when the query ends"},
  };
  for (const Case& c : cases) {
    // Whole and byte by byte, as held reports have to survive between two calls of Feed().
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + " <" + Printable(c.bytes) + "> piece " + std::to_string(piece));
      KeyDecoder decoder;
      Recorder recorder;
      decoder.ExpectCursorReport(true, recorder);
      // Feeds the decoder directly and not through Decode(), because one recorder has to see both
      // the fed events and those from ending the query, in order. For a piece of 0 the step is the
      // full size, so the loop runs once.
      for (std::size_t at = 0; at < c.bytes.size(); at += piece == 0 ? c.bytes.size() : piece) {
        decoder.Feed(c.bytes.substr(at, piece == 0 ? c.bytes.size() : piece), 0, recorder);
      }
      // Must come before the comparison, since it may release the held report.
      decoder.ExpectCursorReport(false, recorder);
      EXPECT_EQ(recorder.events, c.events);
    }
  }
}

// A reply cut by a slow link, whose rest comes after the start-up wait has
// ended: scripts of what the terminal sends when, as the terminal shell and
// the recorder drive the decoder (the query's time stands still, then each
// wait's Expire at its deadline). The rest is the reply's, never typed; the
// keys typed after it come through. The decoder never asks for a wake-up in
// the past (a wait that would spin).
TEST(KeyDecoderReplies, TheRestOfAReplyThatComesLateIsNeverTyped) {
  // What the caller does at each step: hands over bytes, gives up on the cursor report, or lets
  // time pass without input.
  enum class Do { Feed, EndQuery, Expire };
  struct Step {
    Do what;
    // Milliseconds on the script's own clock; the steps must be in rising order.
    KeyDecoder::Millis at;
    // Used by Feed steps only.
    std::string bytes;
  };
  struct Script {
    const char* what;
    bool query;  // the start-up query went out at 0: the fence is awaited
    std::vector<Step> steps;
    // Compared by character alone, so "5" means that one key came through and nothing of the reply
    // was typed with it.
    std::string typed;  // the characters of the keys that came out
    // Only the kinds are compared, in order; positions and texts are covered by the reply tests
    // above.
    std::vector<TerminalReply::Kind> replies;
  };
  using Kind = TerminalReply::Kind;
  // Two and a half thousand blocks of 4,000 digits. It shows that a string far longer than is kept
  // still has its end recognised, when its first 100,000 bytes come during the query and the rest
  // 100 ms after it ended.
  std::string long_dcs = "\033P1$r";
  for (int i = 0; i < 2'500; ++i) long_dcs += std::string(4'000, '9');  // 10 MB
  long_dcs += "m\033\\";
  // In the first script "\033[?62;" is cut, the query ends at 400 and "22c" comes at 500. The Esc
  // timeout has long passed, yet the rest must complete the DA1 and only the "5" is typed. If the
  // rest never comes, a digit typed later still looks like part of the reply and is lost, but
  // Enter cannot continue it and comes through.
  const std::vector<Script> scripts = {
      {"DA1 cut after its first parameter",
       true,
       {{Do::Feed, 0, "\033[1;1R\033[?62;"}, {Do::EndQuery, 400, ""}, {Do::Feed, 500, "22c"}, {Do::Feed, 600, "5"}},
       "5",
       {Kind::CursorPosition, Kind::DeviceAttributes}},
      {"XTVERSION split",
       true,
       {{Do::Feed, 0, "\033P>|XTerm(3"}, {Do::EndQuery, 400, ""}, {Do::Feed, 500, "79)\033\\\033[?64c5"}},
       "5",
       {Kind::ControlString, Kind::DeviceAttributes}},
      {"DECRQSS split inside its ST",
       true,
       {{Do::Feed, 0, "\033P1$r0m\033"}, {Do::EndQuery, 400, ""}, {Do::Feed, 500, "\\\033[?62c5"}},
       "5",
       {Kind::ControlString, Kind::DeviceAttributes}},
      {"a cursor report split, the fence still to come",
       true,
       {{Do::Feed, 0, "\033[1;1"}, {Do::EndQuery, 400, ""}, {Do::Feed, 450, "R\033[?62c5"}},
       "5",
       {Kind::DeviceAttributes}},
      {"a reply cut right after its ESC",
       true,
       {{Do::Feed, 0, "\033"}, {Do::EndQuery, 400, ""}, {Do::Feed, 450, "[?62c5"}},
       "5",
       {Kind::DeviceAttributes}},
      {"10 MB of DCS before the DA1",
       true,
       {{Do::Feed, 0, long_dcs.substr(0, 100'000)},
        {Do::EndQuery, 400, ""},
        {Do::Feed, 500, long_dcs.substr(100'000)},
        {Do::Feed, 600, "\033[?62c5"}},
       "5",
       {Kind::Other, Kind::DeviceAttributes}},
      {"DA2 cut, long after any query",
       false,
       {{Do::Feed, 0, "\033[>41;3"}, {Do::Feed, 60'000, "77;0c5"}},
       "5",
       {Kind::SecondaryAttributes}},
      {"a reply whose rest never comes: Enter still ends the entry",
       false,
       {{Do::Feed, 0, "\033[?62;"}, {Do::Feed, 60'000, "5\r"}},
       "\r",
       {}},
      {"the fence came: a lone Esc is the Esc key at its timeout",
       true,
       {{Do::Feed, 0, "\033[1;1R\033[?62c"}, {Do::EndQuery, 10, ""}, {Do::Feed, 100, "\033"}},
       "\033",
       {Kind::CursorPosition, Kind::DeviceAttributes}},
      {"a terminal that never answers: a lone Esc is the Esc key once the fence is given up",
       true,
       {{Do::EndQuery, 400, ""}, {Do::Feed, 1000, "\033"}, {Do::Expire, 2000, ""}},
       "\033",
       {}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    KeyDecoder decoder;
    Recorder recorder;
    // Two separate states: one decides how "CSI 1;m R" is read, the other keeps a cut reply alive
    // until the fence comes. Ending the first, as EndQuery does, leaves the second in force, and
    // the late pieces rely on that.
    if (script.query) {
      decoder.ExpectCursorReport(true, recorder);
      decoder.AwaitFence(0, recorder);
    }
    // The script's clock. It moves only through the steps and the waits, so the test runs without
    // real delays.
    KeyDecoder::Millis now = 0;
    KeyDecoder::Millis last_call = 0;  // the time of the last Feed() or Expire()
    // The recorder's waits: each one up to the decoder's deadline, if due
    // before `until`.
    const auto wait_until = [&](KeyDecoder::Millis until) {
      // Read afresh on each turn, because Expire() may settle one thing and leave a later deadline
      // for another. The loop ends when nothing is held.
      while (const std::optional<KeyDecoder::Millis> deadline = decoder.Deadline()) {
        // A deadline no later than the last call would make this loop, and a real wait, spin
        // without progress. On failure the assertion leaves only this lambda, so the test goes on
        // with the script and does not hang.
        ASSERT_GT(*deadline, last_call) << "a deadline that is already due after it was settled";
        // A deadline equal to the target time is still served here, before the bytes that arrive
        // at that same time.
        if (*deadline > until) break;
        // After the query the clock has jumped, for example from 0 to 400, while a deadline set at
        // 0 may lie far behind. Expire() then gets the current time, so the decoder never sees
        // time run backwards.
        now = std::max(now, *deadline);
        last_call = now;
        decoder.Expire(now, recorder);
      }
      now = std::max(now, until);
    };
    for (const Step& step : script.steps) {
      // The clock jumps without a wait: no Expire() is called for the time of the query, so
      // whatever was cut during it is still held when it ends.
      if (step.what == Do::EndQuery) {
        decoder.ExpectCursorReport(false, recorder);
        now = step.at;
      } else if (step.what == Do::Expire) {
        wait_until(step.at);
      } else if (script.query && now == 0) {
        // Holds as long as the clock is still 0, which means that the query has not been ended.
        // EndQuery steps therefore need a time above 0.
        decoder.Feed(step.bytes, 0, recorder);  // the query's frozen time
      } else {
        // The wait comes first, so deadlines due before these bytes are settled by Expire(), as
        // they would be in a host that sleeps until input arrives.
        wait_until(step.at);
        last_call = step.at;
        decoder.Feed(step.bytes, step.at, recorder);
      }
    }
    // Runs on for two fence holds after the last step, so that what is still held then gets
    // settled or dropped before the comparison. It also checks the deadlines of that time.
    wait_until(now + KeyDecoder::kFenceHoldMs * 2);
    std::string typed;
    std::vector<TerminalReply::Kind> replies;
    for (const Event& event : recorder.events) {
      // A key without a character adds a NUL, which Printable() shows as "<00>", so a stray
      // function key made from reply bytes still fails the comparison.
      if (const auto* key = std::get_if<KeyPress>(&event)) typed += static_cast<char>(key->character);
      if (const auto* reply = std::get_if<TerminalReply>(&event)) replies.push_back(reply->kind);
    }
    // Both sides are made printable, so that a difference in ESC or Enter can be read in the
    // message.
    EXPECT_EQ(Printable(typed), Printable(script.typed));
    EXPECT_EQ(replies, script.replies);
  }
}

// ---------------------------------------------------------------------------
// Bracketed paste.

TEST(KeyDecoderPaste, PastedTextTypesOnlyCharacters) {
  // Inside the paste markers only text counts. The '3' and the e acute are typed, while Enter,
  // Tab, the Up and F2 sequences and DEL vanish. The Enter after the end marker is a key again, so
  // a paste cannot confirm an entry but the user can.
  const std::string_view bytes = "\033[200~3\r\t\xc3\xa9\033[A\033OQ\x7f\033[201~\r"sv;
  const Events expected{K('3', 0x04, 0x04), K(0x82, 0, 0), kEnterKey};
  EXPECT_EQ(Decode(bytes), expected);
  // The markers themselves also arrive in single bytes here, and must not be typed or mistaken for
  // a key.
  EXPECT_EQ(Decode(bytes, 1), expected);
}

// Without this limit a lost end marker would leave the keyboard without Enter or cursor keys for
// good.
TEST(KeyDecoderPaste, PasteModeEndsAfterSilenceWhenTheEndMarkerIsLost) {
  KeyDecoder decoder;
  Recorder recorder;
  decoder.Feed("\033[200~1", 0, recorder);
  EXPECT_EQ(decoder.Deadline(), KeyDecoder::kPasteIdleTimeoutMs);
  // Still inside the paste, so this Enter is dropped. It counts as activity nevertheless and moves
  // the end of the paste to 500 plus the idle time.
  decoder.Feed("\r", 500, recorder);
  decoder.Expire(500 + KeyDecoder::kPasteIdleTimeoutMs, recorder);
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
  // The same byte after the silence is the Enter key. The expected list has just one Enter, which
  // proves that the earlier one was dropped.
  decoder.Feed("\r", 2000, recorder);
  EXPECT_EQ(recorder.events, (Events{K('1', 0x02, 0x02), kEnterKey}));
}

// ---------------------------------------------------------------------------
// A mixed stream cut at every byte: keys, replies, paste, unknown and
// ESC-prefixed sequences come out the same.

TEST(KeyDecoderSplit, MixedStreamCutAnywhereDecodesTheSame) {
  // Mixes the decoder's states back to back. Twelve events come out: a, b, Ctrl+F2, Alt+F2, the
  // DA1, the pasted x, the OSC reply, e acute, Ctrl+Enter, F1, F2 and Enter. The unknown sequence,
  // the Enter inside the paste and the key release give none.
  const std::string_view stream =
      "ab\033[1;5Q\033\033[12~\033[?6c\033[99~\033[200~x\r\033[201~"
      "\033]11;rgb:1/2/3\033\\\xc3\xa9\033[27;5;13~\033[97;1:3u\033OP\033[[B\r"sv;
  KeyDecoder whole;
  Recorder none;
  // Set for the reference and for the split runs alike, so both start in the same state.
  whole.ExpectCursorReport(true, none);
  const Events expected = Decode(whole, stream);
  // The reference comes from the decoder itself, so its size is checked first. Otherwise a decoder
  // that lost events in the same way each time would agree with itself and pass.
  ASSERT_EQ(expected.size(), 12u);
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    KeyDecoder decoder;
    Recorder recorder;
    decoder.ExpectCursorReport(true, recorder);
    decoder.Feed(stream.substr(0, split), 0, recorder);
    // Ten milliseconds later, as over a slow line, but within the Esc timeout of 25, so a cut
    // right after an ESC must still join.
    decoder.Feed(stream.substr(split), 10, recorder);
    EXPECT_EQ(recorder.events, expected) << "split at " << split;
  }
}

}  // namespace
}  // namespace mkd
