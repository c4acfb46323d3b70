// Where the screen model is shown. The terminal renderer is the real one; tests
// use a display that only counts flushes (tests/support).
#pragma once

#include "core/text_screen.h"

namespace mkd {

class Display {
 public:
  virtual ~Display() = default;
  // Called when the program is about to wait (for a key, for the tones, at the
  // end, at a hand-off): bring what the user sees up to date with the model.
  virtual void Flush(const TextScreen& screen) = 0;
  // Called instead of Flush when the program is about to block for a key
  // with none queued. A host without a keyboard of its own (the headless
  // runner) types its next keys here.
  virtual void AwaitKeys(const TextScreen& screen) { Flush(screen); }
  // What the terminal shows is no longer known (resize, resume): the next
  // flush repaints everything.
  virtual void Invalidate() = 0;
  // Give the terminal back as it was found; the cells stay as they are.
  virtual void Restore(const TextScreen& screen) = 0;
};

}  // namespace mkd
