// The menu's screen as it stands when the program first waits for a key:
// the menu program run against the console model, stopped at that wait.
#pragma once

#include <memory>

#include "core/text_screen.h"

namespace mkd::bench {

class PaintedMenu {
 public:
  // The model starts as OpenScreen leaves it, width 80, cursor at (1, 1).
  PaintedMenu();
  ~PaintedMenu();
  PaintedMenu(const PaintedMenu&) = delete;
  PaintedMenu& operator=(const PaintedMenu&) = delete;

  // Before the menu's first step, and at its first wait.
  const TextScreen& Before() const;
  const TextScreen& Painted() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mkd::bench
