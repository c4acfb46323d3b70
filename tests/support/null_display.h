// A display that shows nothing and counts what it was asked to do.
#pragma once

#include "services/display.h"

namespace mkd {

class NullDisplay final : public Display {
 public:
  void Flush(const TextScreen&) override { ++flushes; }
  void Invalidate() override {}
  void Restore(const TextScreen&) override { ++restores; }
  int flushes = 0;
  int restores = 0;
};

}  // namespace mkd
