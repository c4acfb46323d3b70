#include "core/key_decoder.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/cp437.h"
#include "core/pc_keys.h"

namespace mkd {
namespace {

constexpr Modifiers kNone = Modifiers::None;
constexpr Modifiers kShift = Modifiers::Shift;
constexpr Modifiers kAlt = Modifiers::Alt;
constexpr Modifiers kCtrl = Modifiers::Ctrl;

constexpr std::uint8_t kEscByte = 0x1B;

// A BIOS key word: AH the key code, AL the character. 0 where the PC gives
// nothing for that combination.
using Word = std::uint16_t;

// The PC side of one physical key: its make code and its key word in each
// modifier column.
struct PcKey {
  std::uint8_t make;
  Word normal;
  Word shift;
  Word ctrl;
  Word alt;
};

// The BIOS tests Alt first, then Ctrl, then Shift: Ctrl+Shift+F1 is Ctrl+F1.
constexpr KeyPress Press(const PcKey& key, Modifiers mods) {
  const Word word = HasModifiers(mods, kAlt)     ? key.alt
                    : HasModifiers(mods, kCtrl)  ? key.ctrl
                    : HasModifiers(mods, kShift) ? key.shift
                                                 : key.normal;
  return KeyPress{static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8), key.make, mods};
}

// ---------------------------------------------------------------------------
// Keys outside the typing block. Words from the PC/AT BIOS and, for the
// F11/F12 and Ctrl/Alt cursor words, the enhanced keyboard functions. Grey
// and keypad cursor keys cannot be told apart by a terminal; both get the
// keypad's make code and AL 00.

// clang-format off
enum class Key : std::uint8_t {
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
  Keypad5, Esc, Backspace, Tab, Enter,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5NumLock, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadDivide, KeypadMultiply, KeypadMinus, KeypadPlus, KeypadEnter,
  KeypadEquals, KeypadComma,
  Count,
};
// clang-format on

struct KeyRow {
  Key key;
  PcKey pc;
};

// clang-format off
constexpr KeyRow kKeyRows[] = {
    // key                   make  normal  shift   ctrl    alt
    {Key::F1,               {0x3B, 0x3B00, 0x5400, 0x5E00, 0x6800}},
    {Key::F2,               {0x3C, 0x3C00, 0x5500, 0x5F00, 0x6900}},
    {Key::F3,               {0x3D, 0x3D00, 0x5600, 0x6000, 0x6A00}},
    {Key::F4,               {0x3E, 0x3E00, 0x5700, 0x6100, 0x6B00}},
    {Key::F5,               {0x3F, 0x3F00, 0x5800, 0x6200, 0x6C00}},
    {Key::F6,               {0x40, 0x4000, 0x5900, 0x6300, 0x6D00}},
    {Key::F7,               {0x41, 0x4100, 0x5A00, 0x6400, 0x6E00}},
    {Key::F8,               {0x42, 0x4200, 0x5B00, 0x6500, 0x6F00}},
    {Key::F9,               {0x43, 0x4300, 0x5C00, 0x6600, 0x7000}},
    {Key::F10,              {0x44, 0x4400, 0x5D00, 0x6700, 0x7100}},
    {Key::F11,              {0x57, 0x8500, 0x8700, 0x8900, 0x8B00}},
    {Key::F12,              {0x58, 0x8600, 0x8800, 0x8A00, 0x8C00}},
    {Key::Up,               {0x48, 0x4800, 0x4800, 0x8D00, 0x9800}},
    {Key::Down,             {0x50, 0x5000, 0x5000, 0x9100, 0xA000}},
    {Key::Left,             {0x4B, 0x4B00, 0x4B00, 0x7300, 0x9B00}},
    {Key::Right,            {0x4D, 0x4D00, 0x4D00, 0x7400, 0x9D00}},
    {Key::Home,             {0x47, 0x4700, 0x4700, 0x7700, 0x9700}},
    {Key::End,              {0x4F, 0x4F00, 0x4F00, 0x7500, 0x9F00}},
    {Key::PageUp,           {0x49, 0x4900, 0x4900, 0x8400, 0x9900}},
    {Key::PageDown,         {0x51, 0x5100, 0x5100, 0x7600, 0xA100}},
    {Key::Insert,           {0x52, 0x5200, 0x5200, 0x9200, 0xA200}},
    {Key::Delete,           {0x53, 0x5300, 0x5300, 0x9300, 0xA300}},
    {Key::Keypad5,          {0x4C, 0x4C00, 0x4C00, 0x8F00, 0x0000}},  // Num Lock off; Alt+keypad is numeric entry
    {Key::Esc,              {0x01, 0x011B, 0x011B, 0x011B, 0x0100}},
    {Key::Backspace,        {0x0E, 0x0E08, 0x0E08, 0x0E7F, 0x0E00}},
    {Key::Tab,              {0x0F, 0x0F09, 0x0F00, 0x9400, 0xA500}},
    {Key::Enter,            {0x1C, 0x1C0D, 0x1C0D, 0x1C0A, 0x1C00}},
    // The application keypad and kitty's keypad keys: digits as with Num Lock on.
    {Key::Keypad0,          {0x52, 0x5230, 0x5230, 0x0000, 0x0000}},
    {Key::Keypad1,          {0x4F, 0x4F31, 0x4F31, 0x0000, 0x0000}},
    {Key::Keypad2,          {0x50, 0x5032, 0x5032, 0x0000, 0x0000}},
    {Key::Keypad3,          {0x51, 0x5133, 0x5133, 0x0000, 0x0000}},
    {Key::Keypad4,          {0x4B, 0x4B34, 0x4B34, 0x0000, 0x0000}},
    {Key::Keypad5NumLock,   {0x4C, 0x4C35, 0x4C35, 0x0000, 0x0000}},
    {Key::Keypad6,          {0x4D, 0x4D36, 0x4D36, 0x0000, 0x0000}},
    {Key::Keypad7,          {0x47, 0x4737, 0x4737, 0x0000, 0x0000}},
    {Key::Keypad8,          {0x48, 0x4838, 0x4838, 0x0000, 0x0000}},
    {Key::Keypad9,          {0x49, 0x4939, 0x4939, 0x0000, 0x0000}},
    {Key::KeypadDecimal,    {0x53, 0x532E, 0x532E, 0x0000, 0x0000}},
    {Key::KeypadDivide,     {0x35, 0x352F, 0x352F, 0x9500, 0xA400}},
    {Key::KeypadMultiply,   {0x37, 0x372A, 0x372A, 0x9600, 0x3700}},
    {Key::KeypadMinus,      {0x4A, 0x4A2D, 0x4A2D, 0x8E00, 0x4A00}},
    {Key::KeypadPlus,       {0x4E, 0x4E2B, 0x4E2B, 0x9000, 0x4E00}},
    {Key::KeypadEnter,      {0x1C, 0x1C0D, 0x1C0D, 0x1C0A, 0xA600}},
    // No PC keypad has these; they type what the main keys do.
    {Key::KeypadEquals,     {0x0D, 0x0D3D, 0x0D3D, 0x0000, 0x8300}},
    {Key::KeypadComma,      {0x33, 0x332C, 0x332C, 0x0000, 0x3300}},
};
// clang-format on

constexpr bool KeyRowsInOrder() {
  if (std::size(kKeyRows) != static_cast<std::size_t>(Key::Count)) return false;
  for (std::size_t i = 0; i < std::size(kKeyRows); ++i) {
    if (static_cast<std::size_t>(kKeyRows[i].key) != i) return false;
  }
  return true;
}
static_assert(KeyRowsInOrder(), "kKeyRows must list every Key once, in enum order");

constexpr const PcKey& PcKeyOf(Key key) { return kKeyRows[static_cast<std::size_t>(key)].pc; }

// Every key a program names by number is a key row with the same make code
// and unshifted key code.
constexpr bool KeyRowsAgreeWithNumberedKeys() {
  for (const PcNumberedKey& numbered : kPcNumberedKeys) {
    bool found = false;
    for (const KeyRow& row : kKeyRows) {
      found = found || (row.pc.make == numbered.make && (row.pc.normal >> 8) == numbered.key_code);
    }
    if (!found) return false;
  }
  return true;
}
static_assert(KeyRowsAgreeWithNumberedKeys(), "kKeyRows and kPcNumberedKeys disagree on a numbered key");

// ---------------------------------------------------------------------------
// The typing block of a US keyboard: what each printable ASCII character is
// typed with, and the words Ctrl and Alt give on that key.

struct TypingRow {
  std::uint8_t make;
  char plain;
  char shifted;
  Word ctrl;
  Word alt;
};

constexpr TypingRow Letter(std::uint8_t make, char letter) {
  return {make, letter, static_cast<char>(letter - 'a' + 'A'), static_cast<Word>(make << 8 | (letter - 'a' + 1)),
          static_cast<Word>(make << 8)};
}

// clang-format off
constexpr TypingRow kTypingRows[] = {
    // make plain shifted ctrl    alt
    {0x29, '`', '~',     0x0000, 0x2900},
    {0x02, '1', '!',     0x0000, 0x7800},
    {0x03, '2', '@',     0x0300, 0x7900},
    {0x04, '3', '#',     0x0000, 0x7A00},
    {0x05, '4', '$',     0x0000, 0x7B00},
    {0x06, '5', '%',     0x0000, 0x7C00},
    {0x07, '6', '^',     0x071E, 0x7D00},
    {0x08, '7', '&',     0x0000, 0x7E00},
    {0x09, '8', '*',     0x0000, 0x7F00},
    {0x0A, '9', '(',     0x0000, 0x8000},
    {0x0B, '0', ')',     0x0000, 0x8100},
    {0x0C, '-', '_',     0x0C1F, 0x8200},
    {0x0D, '=', '+',     0x0000, 0x8300},
    Letter(0x10, 'q'), Letter(0x11, 'w'), Letter(0x12, 'e'), Letter(0x13, 'r'), Letter(0x14, 't'),
    Letter(0x15, 'y'), Letter(0x16, 'u'), Letter(0x17, 'i'), Letter(0x18, 'o'), Letter(0x19, 'p'),
    {0x1A, '[', '{',     0x1A1B, 0x1A00},
    {0x1B, ']', '}',     0x1B1D, 0x1B00},
    {0x2B, '\\', '|',    0x2B1C, 0x2B00},
    Letter(0x1E, 'a'), Letter(0x1F, 's'), Letter(0x20, 'd'), Letter(0x21, 'f'), Letter(0x22, 'g'),
    Letter(0x23, 'h'), Letter(0x24, 'j'), Letter(0x25, 'k'), Letter(0x26, 'l'),
    {0x27, ';', ':',     0x0000, 0x2700},
    {0x28, '\'', '"',    0x0000, 0x2800},
    Letter(0x2C, 'z'), Letter(0x2D, 'x'), Letter(0x2E, 'c'), Letter(0x2F, 'v'), Letter(0x30, 'b'),
    Letter(0x31, 'n'), Letter(0x32, 'm'),
    {0x33, ',', '<',     0x0000, 0x3300},
    {0x34, '.', '>',     0x0000, 0x3400},
    {0x35, '/', '?',     0x0000, 0x3500},
    {0x39, ' ', ' ',     0x3920, 0x3920},
};
// clang-format on

struct TypedChar {
  std::uint8_t row_plus_one = 0;  // 0: not typed on this layout
  bool shifted = false;
};

constexpr auto kTypedChars = [] {
  std::array<TypedChar, 128> chars{};
  for (std::size_t i = 0; i < std::size(kTypingRows); ++i) {
    chars[static_cast<std::uint8_t>(kTypingRows[i].plain)] = {static_cast<std::uint8_t>(i + 1), false};
  }
  for (std::size_t i = 0; i < std::size(kTypingRows); ++i) {
    TypedChar& c = chars[static_cast<std::uint8_t>(kTypingRows[i].shifted)];
    if (c.row_plus_one == 0) c = {static_cast<std::uint8_t>(i + 1), true};
  }
  return chars;
}();

constexpr bool EveryPrintableTyped() {
  for (int c = 0x20; c <= 0x7E; ++c) {
    if (kTypedChars[static_cast<std::size_t>(c)].row_plus_one == 0) return false;
  }
  return true;
}
static_assert(EveryPrintableTyped(), "every printable ASCII character needs a key");

// `ch` must be printable ASCII.
constexpr KeyPress TypedKey(std::uint8_t ch, Modifiers mods) {
  const TypedChar typed = kTypedChars[ch];
  const TypingRow& row = kTypingRows[typed.row_plus_one - 1];
  if (typed.shifted) mods |= kShift;
  const PcKey key{row.make, static_cast<Word>(row.make << 8 | static_cast<std::uint8_t>(row.plain)),
                  static_cast<Word>(row.make << 8 | static_cast<std::uint8_t>(row.shifted)), row.ctrl, row.alt};
  return Press(key, mods);
}

// One ASCII byte as a key. Controls are the Ctrl combinations that type them
// (0x03 Ctrl+C, 0x1C Ctrl+\); 0x08 and 0x7F are both Backspace, because
// which one a terminal sends is a setting (xterm's backarrowKey, the Linux
// console's Ctrl+Backspace), and the BIOS word for Ctrl+H is the rarer wish.
constexpr KeyPress AsciiKey(std::uint8_t byte, Modifiers mods) {
  switch (byte) {
    case 0x08:
    case 0x7F: return Press(PcKeyOf(Key::Backspace), mods);
    case 0x09: return Press(PcKeyOf(Key::Tab), mods);
    case 0x0D: return Press(PcKeyOf(Key::Enter), mods);
    case kEscByte: return Press(PcKeyOf(Key::Esc), mods);
    case 0x00: return TypedKey('2', mods | kCtrl);  // Ctrl+2, Ctrl+@, Ctrl+Space
    case 0x1C: return TypedKey('\\', mods | kCtrl);
    case 0x1D: return TypedKey(']', mods | kCtrl);
    case 0x1E: return TypedKey('6', mods | kCtrl);  // Ctrl+^
    case 0x1F: return TypedKey('-', mods | kCtrl);  // Ctrl+_
    default: break;
  }
  if (byte < 0x20) return TypedKey(static_cast<std::uint8_t>('a' + byte - 1), mods | kCtrl);
  return TypedKey(byte, mods);
}

// A non-ASCII character: its code page 437 byte when it has one in the upper
// half, which is all the PC types with Alt+keypad entry. The glyphs of the
// lower half (smileys, arrows) are not typed: 0x0D is Enter, not a note.
KeyPress CharacterKey(std::uint32_t code_point, Modifiers mods) {
  KeyPress key;
  key.modifiers = mods;
  if (HasModifiers(mods, kAlt) || HasModifiers(mods, kCtrl)) return key;
  for (std::size_t byte = 0x80; byte < kCp437Glyphs.size(); ++byte) {
    if (kCp437Glyphs[byte] == code_point) {
      key.character = static_cast<std::uint8_t>(byte);
      return key;
    }
  }
  for (const Cp437Alternate& alternate : kCp437Alternates) {
    if (alternate.code_point == code_point && alternate.byte >= 0x80) {
      key.character = alternate.byte;
      return key;
    }
  }
  return key;
}

// kitty's numbers for keys that have no character (its keyboard-protocol
// documentation, "Functional key definitions"). The rest of its private-use
// range (F13-F35, modifier and lock keys, media keys) has no PC key.
struct KittyKey {
  std::uint32_t code;
  Key key;
};
// clang-format off
constexpr KittyKey kKittyKeys[] = {
    {57399, Key::Keypad0},       {57400, Key::Keypad1},        {57401, Key::Keypad2},
    {57402, Key::Keypad3},       {57403, Key::Keypad4},        {57404, Key::Keypad5NumLock},
    {57405, Key::Keypad6},       {57406, Key::Keypad7},        {57407, Key::Keypad8},
    {57408, Key::Keypad9},       {57409, Key::KeypadDecimal},  {57410, Key::KeypadDivide},
    {57411, Key::KeypadMultiply}, {57412, Key::KeypadMinus},   {57413, Key::KeypadPlus},
    {57414, Key::KeypadEnter},   {57415, Key::KeypadEquals},   {57416, Key::KeypadComma},
    {57417, Key::Left},          {57418, Key::Right},          {57419, Key::Up},
    {57420, Key::Down},          {57421, Key::PageUp},         {57422, Key::PageDown},
    {57423, Key::Home},          {57424, Key::End},            {57425, Key::Insert},
    {57426, Key::Delete},        {57427, Key::Keypad5},
};
// clang-format on

// A key named by its Unicode code point (kitty's CSI u, xterm's
// modifyOtherKeys), or nullopt for one the PC does not have.
std::optional<KeyPress> CodePointKey(std::int32_t code, Modifiers mods) {
  if (code < 0) return std::nullopt;
  const auto code_point = static_cast<std::uint32_t>(code);
  if (code_point < 0x80) return AsciiKey(static_cast<std::uint8_t>(code_point), mods);
  for (const KittyKey& k : kKittyKeys) {
    if (k.code == code_point) return Press(PcKeyOf(k.key), mods);
  }
  if (code_point >= 0xE000 && code_point <= 0xF8FF) return std::nullopt;
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::nullopt;
  return CharacterKey(code_point, mods);
}

// ---------------------------------------------------------------------------
// Escape sequences. `number` is the first parameter of the `~` forms; rows
// with a letter final match no parameter or 1 (xterm's `CSI 1;m X`). The
// modifier parameter, rxvt's `^ $ @` finals and an ESC prefix add to
// `implied`.

constexpr std::uint8_t kCsi = '[';
constexpr std::uint8_t kSs3 = 'O';
constexpr std::uint8_t kLinux = 'L';  // CSI [ x

struct SequenceRow {
  std::uint8_t intro;
  std::uint16_t number;
  char final_byte;
  Key key;
  Modifiers implied;
};

// clang-format off
constexpr SequenceRow kSequences[] = {
    // intro number final key               implied  sent by
    // F1-F4
    {kSs3,   0,    'P', Key::F1,            kNone},  // xterm, VT220, tmux, screen; SS3 m P old xterm, SS3 1;m P old VTE
    {kSs3,   0,    'Q', Key::F2,            kNone},  // xterm, VT220, tmux, screen; SS3 m Q old xterm, SS3 1;m Q old VTE
    {kSs3,   0,    'R', Key::F3,            kNone},  // xterm, VT220, tmux, screen; SS3 m R old xterm, SS3 1;m R old VTE
    {kSs3,   0,    'S', Key::F4,            kNone},  // xterm, VT220, tmux, screen; SS3 m S old xterm, SS3 1;m S old VTE
    {kCsi,   0,    'P', Key::F1,            kNone},  // CSI 1;m P xterm, tmux, VTE modified; CSI P kitty
    {kCsi,   0,    'Q', Key::F2,            kNone},  // CSI 1;m Q xterm, tmux, VTE modified; CSI Q kitty
    {kCsi,   0,    'R', Key::F3,            kNone},  // CSI 1;m R xterm, tmux, VTE modified (a cursor report's twin)
    {kCsi,   0,    'S', Key::F4,            kNone},  // CSI 1;m S xterm, tmux, VTE modified; CSI S kitty
    {kCsi,   11,   '~', Key::F1,            kNone},  // rxvt, xterm oldXtermFKeys, vt420pc, kitty
    {kCsi,   12,   '~', Key::F2,            kNone},  // rxvt, xterm oldXtermFKeys, vt420pc, kitty
    {kCsi,   13,   '~', Key::F3,            kNone},  // rxvt, xterm oldXtermFKeys, vt420pc, kitty
    {kCsi,   14,   '~', Key::F4,            kNone},  // rxvt, xterm oldXtermFKeys, vt420pc, kitty
    {kLinux, 0,    'A', Key::F1,            kNone},  // Linux console
    {kLinux, 0,    'B', Key::F2,            kNone},  // Linux console
    {kLinux, 0,    'C', Key::F3,            kNone},  // Linux console
    {kLinux, 0,    'D', Key::F4,            kNone},  // Linux console
    {kLinux, 0,    'E', Key::F5,            kNone},  // Linux console
    // F5-F12
    {kCsi,   15,   '~', Key::F5,            kNone},  // all but the Linux console
    {kCsi,   17,   '~', Key::F6,            kNone},  // all
    {kCsi,   18,   '~', Key::F7,            kNone},  // all
    {kCsi,   19,   '~', Key::F8,            kNone},  // all
    {kCsi,   20,   '~', Key::F9,            kNone},  // all
    {kCsi,   21,   '~', Key::F10,           kNone},  // all
    {kCsi,   23,   '~', Key::F11,           kNone},  // all; rxvt and the Linux console send it for Shift+F1 too
    {kCsi,   24,   '~', Key::F12,           kNone},  // all; rxvt and the Linux console send it for Shift+F2 too
    // The F13-F20 strings: Shift+F3..F10 on rxvt and the Linux console
    // (F13-F20 of xterm's VT220 keyboard, which a PC does not have).
    {kCsi,   25,   '~', Key::F3,            kShift},  // rxvt, Linux console
    {kCsi,   26,   '~', Key::F4,            kShift},  // rxvt, Linux console
    {kCsi,   28,   '~', Key::F5,            kShift},  // rxvt, Linux console
    {kCsi,   29,   '~', Key::F6,            kShift},  // rxvt, Linux console
    {kCsi,   31,   '~', Key::F7,            kShift},  // rxvt, Linux console
    {kCsi,   32,   '~', Key::F8,            kShift},  // rxvt, Linux console
    {kCsi,   33,   '~', Key::F9,            kShift},  // rxvt, Linux console
    {kCsi,   34,   '~', Key::F10,           kShift},  // rxvt, Linux console
    // Cursor keys
    {kCsi,   0,    'A', Key::Up,            kNone},  // all, normal cursor mode; CSI 1;m A xterm, tmux, kitty modified
    {kCsi,   0,    'B', Key::Down,          kNone},  // all, normal cursor mode; CSI 1;m B modified
    {kCsi,   0,    'C', Key::Right,         kNone},  // all, normal cursor mode; CSI 1;m C modified
    {kCsi,   0,    'D', Key::Left,          kNone},  // all, normal cursor mode; CSI 1;m D modified
    {kSs3,   0,    'A', Key::Up,            kNone},  // all, application cursor mode (DECCKM)
    {kSs3,   0,    'B', Key::Down,          kNone},  // all, application cursor mode
    {kSs3,   0,    'C', Key::Right,         kNone},  // all, application cursor mode
    {kSs3,   0,    'D', Key::Left,          kNone},  // all, application cursor mode
    {kCsi,   0,    'a', Key::Up,            kShift},  // rxvt Shift+Up
    {kCsi,   0,    'b', Key::Down,          kShift},  // rxvt Shift+Down
    {kCsi,   0,    'c', Key::Right,         kShift},  // rxvt Shift+Right
    {kCsi,   0,    'd', Key::Left,          kShift},  // rxvt Shift+Left
    {kSs3,   0,    'a', Key::Up,            kCtrl},   // rxvt Ctrl+Up
    {kSs3,   0,    'b', Key::Down,          kCtrl},   // rxvt Ctrl+Down
    {kSs3,   0,    'c', Key::Right,         kCtrl},   // rxvt Ctrl+Right
    {kSs3,   0,    'd', Key::Left,          kCtrl},   // rxvt Ctrl+Left
    // Editing keys
    {kCsi,   0,    'H', Key::Home,          kNone},  // xterm normal mode, kitty; CSI 1;m H modified
    {kCsi,   0,    'F', Key::End,           kNone},  // xterm normal mode, kitty; CSI 1;m F modified
    {kSs3,   0,    'H', Key::Home,          kNone},  // xterm application mode
    {kSs3,   0,    'F', Key::End,           kNone},  // xterm application mode
    {kCsi,   1,    '~', Key::Home,          kNone},  // Linux console, tmux, screen; VT220 Find
    {kCsi,   2,    '~', Key::Insert,        kNone},  // all
    {kCsi,   3,    '~', Key::Delete,        kNone},  // all; VT220 Remove
    {kCsi,   4,    '~', Key::End,           kNone},  // Linux console, tmux, screen; VT220 Select
    {kCsi,   5,    '~', Key::PageUp,        kNone},  // all
    {kCsi,   6,    '~', Key::PageDown,      kNone},  // all
    {kCsi,   7,    '~', Key::Home,          kNone},  // rxvt
    {kCsi,   8,    '~', Key::End,           kNone},  // rxvt
    {kCsi,   0,    'Z', Key::Tab,           kShift},  // Shift+Tab: xterm, rxvt, tmux, kitty
    // Keypad
    {kCsi,   0,    'E', Key::Keypad5,       kNone},  // xterm, kitty: keypad 5 with Num Lock off
    {kSs3,   0,    'E', Key::Keypad5,       kNone},  // xterm application mode
    {kCsi,   0,    'G', Key::Keypad5,       kNone},  // Linux console
    {kCsi,   57427, '~', Key::Keypad5,      kNone},  // kitty keypad Begin
    {kSs3,   0,    'M', Key::KeypadEnter,   kNone},  // application keypad (DECKPAM): xterm, urxvt, tmux, screen
    {kSs3,   0,    'X', Key::KeypadEquals,  kNone},  // application keypad
    {kSs3,   0,    'j', Key::KeypadMultiply, kNone},  // application keypad
    {kSs3,   0,    'k', Key::KeypadPlus,    kNone},  // application keypad
    {kSs3,   0,    'l', Key::KeypadComma,   kNone},  // application keypad
    {kSs3,   0,    'm', Key::KeypadMinus,   kNone},  // application keypad
    {kSs3,   0,    'n', Key::KeypadDecimal, kNone},  // application keypad
    {kSs3,   0,    'o', Key::KeypadDivide,  kNone},  // application keypad
    {kSs3,   0,    'p', Key::Keypad0,       kNone},  // application keypad
    {kSs3,   0,    'q', Key::Keypad1,       kNone},  // application keypad
    {kSs3,   0,    'r', Key::Keypad2,       kNone},  // application keypad
    {kSs3,   0,    's', Key::Keypad3,       kNone},  // application keypad
    {kSs3,   0,    't', Key::Keypad4,       kNone},  // application keypad
    {kSs3,   0,    'u', Key::Keypad5NumLock, kNone},  // application keypad
    {kSs3,   0,    'v', Key::Keypad6,       kNone},  // application keypad
    {kSs3,   0,    'w', Key::Keypad7,       kNone},  // application keypad
    {kSs3,   0,    'x', Key::Keypad8,       kNone},  // application keypad
    {kSs3,   0,    'y', Key::Keypad9,       kNone},  // application keypad
};
// clang-format on

// rxvt marks the modifiers of its `CSI n ~` keys in the final byte.
constexpr Modifiers RxvtFinalModifiers(std::uint8_t final_byte) {
  switch (final_byte) {
    case '^': return kCtrl;
    case '$': return kShift;
    case '@': return kCtrl | kShift;
    default: return kNone;
  }
}

// xterm's modifier parameter is 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl. Above
// that xterm's Meta (8) and kitty's Super, Hyper and Meta have no PC key;
// kitty's Caps Lock (64) and Num Lock (128) are lock states, not keys held.
constexpr Modifiers ModifiersOfParam(std::int32_t param) {
  if (param <= 1) return kNone;
  const std::int32_t bits = param - 1;
  Modifiers mods = kNone;
  if (bits & 1) mods |= kShift;
  if (bits & 2) mods |= kAlt;
  if (bits & 4) mods |= kCtrl;
  return mods;
}

// kitty's event type, the subparameter after the modifiers.
constexpr std::int32_t kKittyRelease = 3;

constexpr std::int32_t AtLeastOne(std::int32_t value) { return value < 1 ? 1 : value; }

}  // namespace

KeyDecoder::KeyDecoder(Millis esc_timeout_ms)
    : esc_timeout_ms_(std::clamp<Millis>(esc_timeout_ms, 1, kMaxEscTimeoutMs)) {}

void KeyDecoder::ExpectCursorReport(bool expecting, Sink& sink) {
  if (!expecting) ReleaseHeldReport(HeldAs::Report, sink);
  expect_cursor_report_ = expecting;
}

void KeyDecoder::ReleaseHeldReport(HeldAs as, Sink& sink) {
  if (held_report_column_ == 0) return;
  const int column = held_report_column_;
  held_report_column_ = 0;
  if (as == HeldAs::Key) {
    const Decoded f3 = DecodeTableKey(kCsi, 1, 'R', column, -1);
    if (f3.outcome == Outcome::Key) EmitKey(f3.key, sink);
  } else {
    sink.OnReply({TerminalReply::Kind::CursorPosition, 1, column});
  }
}

void KeyDecoder::KeepStringByte(std::uint8_t byte) {
  if (string_intro_ != 'P') return;  // no OSC reply is read, only consumed
  if (string_length_ == string_.size()) {
    string_overflow_ = true;
    return;
  }
  string_[string_length_++] = static_cast<char>(byte);
}

TerminalReply KeyDecoder::StringReply() const {
  if (string_intro_ != 'P' || string_overflow_) return {};
  TerminalReply reply{TerminalReply::Kind::ControlString};
  reply.text = string_;
  reply.text_length = string_length_;
  return reply;
}

void KeyDecoder::Feed(std::string_view bytes, Millis now, Sink& sink) {
  Expire(now, sink);
  if (bytes.empty()) return;
  last_input_ms_ = now;
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    while (!Step(byte, sink)) {
    }
  }
}

void KeyDecoder::AwaitFence(Millis now, Sink& sink) {
  // A caller that feeds late must get what one that called Expire() in time
  // got: what was due before the query is settled as it would have been.
  Expire(now, sink);
  fence_until_ = now + kFenceHoldMs;
}

bool KeyDecoder::ReplyUnderWay() const {
  switch (state_) {
    case State::Csi: return params_.private_marker == '?' || params_.private_marker == '>';
    case State::String: return string_intro_ == 'P';
    default: return false;
  }
}

bool KeyDecoder::FenceHolds() const {
  if (!fence_until_) return false;
  switch (state_) {
    case State::Escape:
    case State::Csi:
    case State::StringIntro:
    case State::String:
    case State::StringEscape: return true;
    default: return false;
  }
}

std::optional<KeyDecoder::Millis> KeyDecoder::Deadline() const {
  if (state_ != State::Ground) {
    // A reply under way has no deadline: waiting for it costs nothing.
    if (ReplyUnderWay()) return std::nullopt;
    const Millis settle = last_input_ms_ + esc_timeout_ms_;
    return FenceHolds() ? std::max(settle, *fence_until_) : settle;
  }
  if (in_paste_) return last_input_ms_ + kPasteIdleTimeoutMs;
  return std::nullopt;
}

std::optional<int> KeyDecoder::WaitTimeoutMs(Millis now) const {
  const std::optional<Millis> deadline = Deadline();
  if (!deadline) return std::nullopt;
  return static_cast<int>(std::max<Millis>(0, *deadline - now));
}

void KeyDecoder::Expire(Millis now, Sink& sink) {
  if (fence_until_ && now >= *fence_until_) fence_until_.reset();  // the terminal will not answer now
  if (state_ != State::Ground && now >= last_input_ms_ + esc_timeout_ms_ && !ReplyUnderWay() && !FenceHolds()) {
    Settle(sink);
  }
  if (state_ == State::Ground && in_paste_ && now >= last_input_ms_ + kPasteIdleTimeoutMs) in_paste_ = false;
}

// Returns false when the byte ended what was held without being taken; the
// caller then steps it again from the new state.
bool KeyDecoder::Step(std::uint8_t byte, Sink& sink) {
  switch (state_) {
    case State::Ground: Ground(byte, sink); return true;
    case State::Escape: return Escape(byte, sink);
    case State::Csi: return CsiByte(byte, sink);
    case State::LinuxFunction: return LinuxFunctionByte(byte, sink);
    case State::Ss3: return Ss3Byte(byte, sink);
    case State::StringIntro: return StringIntroByte(byte, sink);
    case State::String: return StringByte(byte, sink);
    case State::StringEscape: return StringEscapeByte(byte, sink);
    case State::Utf8: return Utf8(byte, sink);
  }
  return true;
}

bool KeyDecoder::CsiByte(std::uint8_t byte, Sink& sink) {
  if (params_.length == 0 && byte == '[') {
    state_ = State::LinuxFunction;
    return true;
  }
  if (byte >= 0x30 && byte <= 0x3F) {
    AddParamByte(byte);
    return true;
  }
  // rxvt's Shift forms end in '$', which ECMA-48 makes an intermediate:
  // `CSI 23$` is complete. A reply with '$' (DECRPM) has a ';' first.
  if (byte == '$' && params_.digits && !params_.separators && params_.private_marker == 0 &&
      params_.intermediate == 0) {
    Finish(DecodeCsi(byte), sink);
    return true;
  }
  if (byte >= 0x20 && byte <= 0x2F) {
    if (params_.intermediate != 0) params_.malformed = true;
    params_.intermediate = byte;
    ++params_.length;
    return true;
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    Finish(DecodeCsi(byte), sink);
    return true;
  }
  Settle(sink);
  return false;
}

bool KeyDecoder::LinuxFunctionByte(std::uint8_t byte, Sink& sink) {
  if (byte >= 0x20 && byte <= 0x7E) {
    Finish(DecodeLinuxFunction(byte), sink);
    return true;
  }
  Settle(sink);
  return false;
}

bool KeyDecoder::Ss3Byte(std::uint8_t byte, Sink& sink) {
  if (byte >= 0x30 && byte <= 0x3F) {
    AddParamByte(byte);
    return true;
  }
  if (byte >= 0x20 && byte <= 0x7E) {
    Finish(DecodeSs3(byte), sink);
    return true;
  }
  Settle(sink);
  return false;
}

bool KeyDecoder::StringIntroByte(std::uint8_t byte, Sink& sink) {
  // Replies begin with a digit (OSC 4/10/11, DECRQSS, XTGETTCAP) or, for
  // DCS, '>' (XTVERSION) or '!' (DA3). Anything else makes the ESC P or
  // ESC ] Alt+Shift+P or Alt+].
  const bool reply = (byte >= '0' && byte <= '9') || (string_intro_ == 'P' && (byte == '>' || byte == '!'));
  if (!reply) {
    Settle(sink);
    return false;
  }
  if (esc_prefix_) EmitEscKey(sink);
  esc_prefix_ = false;
  state_ = State::String;
  string_length_ = 0;
  string_overflow_ = false;
  KeepStringByte(byte);
  return true;
}

bool KeyDecoder::StringByte(std::uint8_t byte, Sink& sink) {
  if (byte == 0x07) {
    ToGround();
    sink.OnReply(StringReply());
  } else if (byte == kEscByte) {
    state_ = State::StringEscape;
  } else if (byte < 0x20 || byte == 0x7F) {
    // No reply string holds a control: this is a key (Enter, Backspace)
    // typed after a string that was cut off, and must not be eaten.
    ++dropped_;
    ToGround();
    return false;
  } else {
    KeepStringByte(byte);
  }
  return true;
}

bool KeyDecoder::StringEscapeByte(std::uint8_t byte, Sink& sink) {
  if (byte == '\\') {
    ToGround();
    sink.OnReply(StringReply());
    return true;
  }
  // An unterminated string: the ESC begins whatever comes next.
  ++dropped_;
  state_ = State::Escape;
  esc_prefix_ = false;
  return false;
}

void KeyDecoder::Ground(std::uint8_t byte, Sink& sink) {
  if (byte == kEscByte) {
    state_ = State::Escape;
    esc_prefix_ = false;
  } else if (byte < 0x80) {
    EmitKey(AsciiKey(byte, kNone), sink);
  } else {
    BeginUtf8(byte, false, sink);
  }
}

// The ESC just seen introduces what `byte` begins; `esc_prefix_` says
// whether another ESC came before it.
bool KeyDecoder::Escape(std::uint8_t byte, Sink& sink) {
  switch (byte) {
    case kEscByte:
      if (esc_prefix_) EmitEscKey(sink);
      esc_prefix_ = true;
      return true;
    case '[': BeginSequence(State::Csi); return true;
    case 'O': BeginSequence(State::Ss3); return true;
    case 'P':
    case ']':
      string_intro_ = byte;
      state_ = State::StringIntro;
      return true;
    default: break;
  }
  if (esc_prefix_) EmitEscKey(sink);
  ToGround();
  if (byte < 0x80) {
    EmitKey(AsciiKey(byte, kAlt), sink);
  } else {
    BeginUtf8(byte, true, sink);
  }
  return true;
}

void KeyDecoder::BeginUtf8(std::uint8_t lead, bool alt, Sink& sink) {
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    utf8_remaining_ = 1;
    utf8_code_point_ = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    utf8_remaining_ = 2;
    utf8_code_point_ = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    utf8_remaining_ = 3;
    utf8_code_point_ = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // A continuation byte without a lead, or a byte UTF-8 never uses.
    if (alt) EmitEscKey(sink);
    return;
  }
  utf8_low_ = low;
  utf8_high_ = high;
  esc_prefix_ = alt;
  state_ = State::Utf8;
}

bool KeyDecoder::Utf8(std::uint8_t byte, Sink& sink) {
  if (byte < utf8_low_ || byte > utf8_high_) {
    Settle(sink);
    return false;
  }
  utf8_code_point_ = utf8_code_point_ << 6 | (byte & 0x3Fu);
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (--utf8_remaining_ > 0) return true;
  const Modifiers mods = esc_prefix_ ? kAlt : kNone;
  ToGround();
  EmitKey(CharacterKey(utf8_code_point_, mods), sink);
  return true;
}

void KeyDecoder::BeginSequence(State state) {
  state_ = state;
  params_ = Params{};
  for (auto& param : params_.value) param.fill(-1);
}

void KeyDecoder::AddParamByte(std::uint8_t byte) {
  Params& p = params_;
  if (p.length < std::numeric_limits<std::uint32_t>::max()) ++p.length;
  if (p.intermediate != 0) p.malformed = true;  // parameters come before intermediates
  if (byte >= '0' && byte <= '9') {
    if (p.count == 0) p.count = 1;
    p.digits = true;
    if (p.overflow || p.sub >= Params::kMaxSubParams) return;
    std::int32_t& value = p.value[static_cast<std::size_t>(p.count - 1)][static_cast<std::size_t>(p.sub)];
    const std::int32_t digit = byte - '0';
    value = value < 0 ? digit : std::min(value * 10 + digit, Params::kMaxValue);
  } else if (byte == ';') {
    p.separators = true;
    if (p.count == 0) p.count = 1;
    if (p.count == Params::kMaxParams) {
      p.overflow = true;
    } else if (!p.overflow) {
      ++p.count;
    }
    p.sub = 0;
  } else if (byte == ':') {
    p.separators = true;
    if (p.count == 0) p.count = 1;
    if (p.sub < Params::kMaxSubParams) ++p.sub;
  } else if (p.length == 1) {  // '<' '=' '>' '?' lead private parameters
    p.private_marker = byte;
  } else {
    p.malformed = true;
  }
}

std::int32_t KeyDecoder::Param(int index) const { return SubParam(index, 0); }

std::int32_t KeyDecoder::SubParam(int index, int sub) const {
  if (index >= params_.count) return -1;
  return params_.value[static_cast<std::size_t>(index)][static_cast<std::size_t>(sub)];
}

KeyDecoder::Decoded KeyDecoder::DecodeTableKey(std::uint8_t intro, std::int32_t number, std::uint8_t final_byte,
                                               std::int32_t modifier_param, std::int32_t event) const {
  Modifiers mods = ModifiersOfParam(modifier_param);
  if (esc_prefix_) mods |= kAlt;
  std::uint8_t table_final = final_byte;
  if (intro == kCsi && RxvtFinalModifiers(final_byte) != kNone) {
    mods |= RxvtFinalModifiers(final_byte);
    table_final = '~';
  }
  for (const SequenceRow& row : kSequences) {
    if (row.intro != intro || static_cast<std::uint8_t>(row.final_byte) != table_final) continue;
    const bool matches = row.final_byte == '~' ? number == row.number : (number == -1 || number == 1);
    if (!matches) continue;
    if (event == kKittyRelease) return {Outcome::Ignored};
    return {Outcome::Key, Press(PcKeyOf(row.key), mods | row.implied)};
  }
  return {Outcome::Unknown};
}

KeyDecoder::Decoded KeyDecoder::DecodeCsi(std::uint8_t final_byte) const {
  const Params& p = params_;
  if (p.malformed) return {Outcome::Unknown};
  const TerminalReply other{};
  switch (p.private_marker) {
    case 0: break;
    case '?':
      if (p.intermediate == 0 && final_byte == 'R') {  // DECXCPR, never a key
        return {Outcome::Reply, {}, {TerminalReply::Kind::CursorPosition, AtLeastOne(Param(0)), AtLeastOne(Param(1))}};
      }
      if (p.intermediate == 0 && final_byte == 'c') {
        return {Outcome::Reply, {}, {TerminalReply::Kind::DeviceAttributes}};
      }
      // kitty's flags (CSI ? f u), private status reports, DECRPM.
      if ((p.intermediate == 0 && (final_byte == 'u' || final_byte == 'n')) ||
          (p.intermediate == '$' && final_byte == 'y')) {
        return {Outcome::Reply, {}, other};
      }
      return {Outcome::Unknown};
    case '>':  // DA2: CSI > model ; version ; rom c
      if (p.intermediate == 0 && final_byte == 'c') {
        TerminalReply attributes{TerminalReply::Kind::SecondaryAttributes};
        attributes.model = Param(0);
        attributes.version = Param(1);
        return {Outcome::Reply, {}, attributes};
      }
      return {Outcome::Unknown};
    default:  // SGR mouse reports and the like: never asked for
      return {Outcome::Unknown};
  }
  if (p.intermediate != 0) {
    if (p.intermediate == '$' && final_byte == 'y') return {Outcome::Reply, {}, other};  // DECRPM, ANSI mode
    return {Outcome::Unknown};
  }

  switch (final_byte) {
    case 'R':
      if (expect_cursor_report_) {
        Decoded report{
            Outcome::Reply, {}, {TerminalReply::Kind::CursorPosition, AtLeastOne(Param(0)), AtLeastOne(Param(1))}};
        report.could_be_f3 = p.count == 2 && Param(0) == 1 && Param(1) >= 2 && Param(1) <= 16 && !esc_prefix_;
        return report;
      }
      // Modified F3 is `CSI 1;m R` with m 2..16; any other report shape is
      // a reply that came after its query was given up.
      if (p.count >= 2 && !(Param(0) == 1 && Param(1) >= 2 && Param(1) <= 16)) return {Outcome::Ignored};
      break;
    case 't':  // window reports (CSI 8;r;c t)
    case 'n':  // device status (CSI 0 n)
      return {Outcome::Reply, {}, other};
    case 'I':  // focus in / out, should a focus mode be left on
    case 'O':
      if (p.count == 0) return {Outcome::Ignored};
      break;
    case 'u': {  // kitty: CSI code[:alternates] ; mods[:event] ; text u
      if (p.count < 1 || p.count > 3 || Param(0) < 0) return {Outcome::Unknown};
      if (SubParam(1, 1) == kKittyRelease) return {Outcome::Ignored};
      Modifiers mods = ModifiersOfParam(Param(1));
      if (esc_prefix_) mods |= kAlt;
      const std::optional<KeyPress> key = CodePointKey(Param(0), mods);
      if (!key) return {Outcome::Ignored};
      return {Outcome::Key, *key};
    }
    case '~':
      if (p.count == 1 && Param(0) == 200) return {Outcome::PasteStart};
      if (p.count == 1 && Param(0) == 201) return {Outcome::PasteEnd};
      if (p.count == 3 && Param(0) == 27) {  // xterm modifyOtherKeys, tmux extended keys
        if (SubParam(1, 1) == kKittyRelease) return {Outcome::Ignored};
        Modifiers mods = ModifiersOfParam(Param(1));
        if (esc_prefix_) mods |= kAlt;
        const std::optional<KeyPress> key = CodePointKey(Param(2), mods);
        if (!key) return {Outcome::Ignored};
        return {Outcome::Key, *key};
      }
      break;
    default: break;
  }
  // The key forms: CSI [1] [;m[:event]] X and CSI n [;m[:event]] ~.
  if (p.count > 2 || p.overflow || SubParam(0, 1) != -1) return {Outcome::Unknown};
  return DecodeTableKey(kCsi, Param(0), final_byte, Param(1), SubParam(1, 1));
}

KeyDecoder::Decoded KeyDecoder::DecodeSs3(std::uint8_t final_byte) const {
  const Params& p = params_;
  if (p.malformed || p.private_marker != 0 || p.overflow || SubParam(0, 1) != -1) return {Outcome::Unknown};
  // SS3 X, SS3 m X (old xterm), SS3 1;m X (old VTE).
  std::int32_t modifier = -1;
  if (p.count == 1) {
    modifier = Param(0);
  } else if (p.count == 2 && Param(0) == 1) {
    modifier = Param(1);
  } else if (p.count != 0) {
    return {Outcome::Unknown};
  }
  return DecodeTableKey(kSs3, -1, final_byte, modifier, -1);
}

KeyDecoder::Decoded KeyDecoder::DecodeLinuxFunction(std::uint8_t final_byte) const {
  return DecodeTableKey(kLinux, -1, final_byte, -1, -1);
}

void KeyDecoder::Finish(const Decoded& decoded, Sink& sink) {
  // An ESC prefix was folded into the key as Alt; on anything else it was
  // the Esc key, pressed just before.
  const bool prefix = esc_prefix_;
  ToGround();
  if (decoded.outcome == Outcome::Key) {
    EmitKey(decoded.key, sink);
    return;
  }
  if (prefix) EmitEscKey(sink);
  switch (decoded.outcome) {
    case Outcome::Reply:
      if (decoded.reply.kind == TerminalReply::Kind::CursorPosition) {
        // Another report came: a held one was a key.
        ReleaseHeldReport(HeldAs::Key, sink);
        if (decoded.could_be_f3) {
          held_report_column_ = static_cast<std::uint8_t>(decoded.reply.column);
          break;
        }
      } else if (decoded.reply.kind == TerminalReply::Kind::DeviceAttributes) {
        // The fence: the report held was the last one before it, and the
        // terminal has answered everything asked before it.
        ReleaseHeldReport(HeldAs::Report, sink);
        fence_until_.reset();
      }
      sink.OnReply(decoded.reply);
      break;
    case Outcome::PasteStart: in_paste_ = true; break;
    case Outcome::PasteEnd: in_paste_ = false; break;
    case Outcome::Unknown: ++dropped_; break;
    case Outcome::Ignored:
    case Outcome::Key: break;
  }
}

// What is held can go no further: the timeout passed or a byte came that
// cannot continue it.
void KeyDecoder::Settle(Sink& sink) {
  const bool prefix = esc_prefix_;
  const State state = state_;
  ToGround();
  switch (state) {
    case State::Ground: return;
    case State::Escape:
      if (prefix) EmitEscKey(sink);
      EmitEscKey(sink);
      return;
    case State::Csi:
    case State::Ss3:
      if (prefix) EmitEscKey(sink);
      // ESC [ or ESC O and nothing after them were typed as Alt+[ / Alt+O.
      if (params_.length == 0) {
        EmitKey(AsciiKey(state == State::Csi ? '[' : 'O', kAlt), sink);
      } else {
        ++dropped_;
      }
      return;
    case State::LinuxFunction:
      if (prefix) EmitEscKey(sink);
      ++dropped_;
      return;
    case State::StringIntro:
      if (prefix) EmitEscKey(sink);
      EmitKey(AsciiKey(string_intro_, kAlt), sink);
      return;
    case State::String:
    case State::StringEscape: ++dropped_; return;
    case State::Utf8:
      if (prefix) EmitEscKey(sink);
      return;
  }
}

void KeyDecoder::ToGround() {
  state_ = State::Ground;
  esc_prefix_ = false;
}

void KeyDecoder::EmitKey(const KeyPress& key, Sink& sink) {
  // Pasted text is text: its controls must not act as Enter, Esc or keys.
  if (in_paste_ && (key.character < 0x20 || key.character == 0x7F)) return;
  sink.OnKey(key);
}

void KeyDecoder::EmitEscKey(Sink& sink) { EmitKey(AsciiKey(kEscByte, kNone), sink); }

}  // namespace mkd
