// One key press as the PC keyboard would have given it.
//
// The terminal's bytes are decoded (key_decoder.h) into what a PC program
// sees: the character and the BIOS key code of the keyboard word, and the
// make code of the physical key for whoever watches presses before they are
// queued (the key trap). The make code names the key whatever the modifiers,
// so Shift+F2, Ctrl+F2 and Alt+F2 all carry F2's 0x3C.
#pragma once

#include <cstdint>

namespace mkd {

enum class Modifiers : std::uint8_t { None = 0, Shift = 1, Alt = 2, Ctrl = 4 };

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
constexpr Modifiers& operator&=(Modifiers& a, Modifiers b) { return a = a & b; }
// True when every modifier of `wanted` is held in `held`.
constexpr bool HasModifiers(Modifiers held, Modifiers wanted) { return (held & wanted) == wanted; }

struct KeyPress {
  // ASCII / code page 437 character (AL of the BIOS key word); 0 for keys
  // without one (function and cursor keys, Alt combinations).
  std::uint8_t character = 0;
  // BIOS key code (AH of the key word), modified as the PC does it with the
  // precedence Alt > Ctrl > Shift: F2 0x3C, Shift+F2 0x55, Ctrl+F2 0x5F,
  // Alt+F2 0x69; F11 0x85, F12 0x86; Left 0x4B; Enter 0x1C. 0 together with
  // character 0 is a press the BIOS would put no word in the queue for
  // (Ctrl+1, a character outside code page 437).
  std::uint8_t key_code = 0;
  // Scan code set 1 make code of the physical key, whatever the modifiers:
  // F1-F10 0x3B-0x44, F11 0x57, F12 0x58, Up 0x48, Left 0x4B, Right 0x4D,
  // Down 0x50. Grey cursor keys carry the keypad key's code (their E0 prefix
  // is not kept). 0 for characters that no US-layout key types.
  std::uint8_t make_code = 0;
  // Shift, Alt and Ctrl as far as the terminal's bytes tell: reported by the
  // sequence, or implied by the character (0x03 is Ctrl+C, 'A' is Shift+A,
  // ESC x is Alt+x).
  Modifiers modifiers = Modifiers::None;

  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

}  // namespace mkd
