// The console with no terminal: the third host beside the terminal's
// (console/host/) and the browser's (web/). The screen is the model alone,
// the keys are a script typed whenever the program waits for one, the tones
// sound on a clock of their own that runs only as the program waits, and
// the program's end shows the last screen on stdout. smd-run is built on it
// so that a session can be tested where there is no terminal (CI).
//
// Keys (ParseKeys): characters stand for themselves; keys go by name in
// angle brackets: <Enter> <Esc> <Backspace> <Tab> <Left> <Right> <Up> <Down>
// <Home> <End> <Insert> <Delete> <PageUp> <PageDown> <F1> ... <F12>, a
// function or cursor key with S-, C- or A- before its name for Shift, Ctrl
// or Alt (<S-F2>), <C-c> and the like for a control character, <lt> for a
// "<", and <wait:N> for N ticks of the tone clock (1193182 / 2048 Hz). Each
// key is typed as an xterm sends it and decoded by the same key decoder the
// terminal's keys go through. When the script runs out the program finds
// the end of its input, as at a terminal that has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/console.h"

namespace mkd {

struct KeyStep {
  std::string bytes;            // what a terminal sends for the key; empty for a wait
  std::int64_t wait_ticks = 0;  // <wait:N>
};

struct ParsedKeys {
  std::vector<KeyStep> steps;
  std::string error;  // empty when the script is good
};
ParsedKeys ParseKeys(std::string_view script);

enum class ScreenOutput { PlainText, Json };

class HeadlessHost {
 public:
  HeadlessHost(std::vector<KeyStep> keys, ScreenOutput output);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // The console, opened at 80 x 25 with the cursor at (1, 1). Its end
  // writes the screen to stdout and exits with the program's status.
  Console& Services();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The screen as text: 25 lines of UTF-8, trailing blanks left out.
std::string ScreenText(const TextScreen& screen);
// The screen as JSON: the cursor and every cell's glyph, colours and blink.
std::string ScreenJson(const TextScreen& screen);

}  // namespace mkd
