// A console on the model alone, for tests of what runs on it: no terminal, a
// silent speaker on the real clock, and an exit that throws ProgramEnded.
#pragma once

#include <string>

#include "console.h"
#include "null_display.h"
#include "speaker.h"
#include "throwing_exit.h"
#include "tone_player.h"

namespace mkd {

struct ModelConsole {
  explicit ModelConsole(ModuleLoader* loader = nullptr, ScreenPos cursor = {1, 1})
      : console({display, tones, exit, loader}) {
    console.OpenScreen(80, cursor);
  }

  SilentSpeaker speaker;
  TonePlayer tones{speaker};
  NullDisplay display;
  ThrowingExit exit;
  Console console;
};

// Records each byte of `text` as a key with that character.
inline void TypeKeys(Keyboard& keys, TextView text) {
  for (const char c : text) {
    KeyPress k;
    k.character = static_cast<std::uint8_t>(c);
    keys.Record(k);
  }
}

// The glyphs of row `row`, columns `from` to `to`.
inline std::string RowText(const TextScreen& screen, int row, int from, int to) {
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(screen.At(row, c).glyph);
  return s;
}

}  // namespace mkd
