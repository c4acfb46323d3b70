// A console on the model alone, for tests of what runs on it: no terminal, a
// silent speaker on the real clock, and an exit that throws ProgramEnded.
// RecordedModelConsole is the same console with its tones on a manual clock,
// played into a speaker that records every switch. A test that needs to see
// or steer the flushes gives a display of its own: BasicModelConsole's
// second parameter.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "manual_tone_clock.h"
#include "null_display.h"
#include "recording_speaker.h"
#include "services/console.h"
#include "sound/speaker.h"
#include "sound/tone_player.h"
#include "throwing_exit.h"

namespace mkd {

// What a test may set of the model console; the defaults give the plain one.
struct ModelConsoleOptions {
  ModuleLoader* loader = nullptr;  // none: every hand-off fails as a missing file
  ScreenPos cursor{1, 1};          // where OpenScreen leaves the cursor
  std::function<void(std::string_view words)> failure_words = nullptr;
};

// The tones of a ModelConsole: a silent speaker on the real clock.
struct SilentTones {
  SilentSpeaker speaker;
  TonePlayer tones{speaker};
};

// The tones of a RecordedModelConsole: time moves when the test moves it.
struct RecordedTones {
  ManualToneClock clock;
  RecordingSpeaker speaker{clock};
  TonePlayer tones{speaker, clock};
};

template <class Tones, class ModelDisplay = NullDisplay>
struct BasicModelConsole : Tones {
  explicit BasicModelConsole(ModuleLoader* loader = nullptr, ScreenPos cursor = {1, 1})
      : BasicModelConsole(ModelConsoleOptions{loader, cursor}) {}
  explicit BasicModelConsole(ModelConsoleOptions options)
      : console({display, this->tones, exit, options.loader, std::move(options.failure_words)}) {
    console.OpenScreen(80, options.cursor);
  }

  ModelDisplay display;
  ThrowingExit exit;
  Console console;
};

using ModelConsole = BasicModelConsole<SilentTones>;
using RecordedModelConsole = BasicModelConsole<RecordedTones>;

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
