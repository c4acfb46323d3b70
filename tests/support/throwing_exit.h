// An exit for tests: it throws ProgramEnded, so that an end can be observed
// without the test process ending.
#pragma once

#include "process_exit.h"

namespace mkd {

class ThrowingExit final : public ProcessExit {
 public:
  [[noreturn]] void Exit(int status) override { throw ProgramEnded{status}; }
};

}  // namespace mkd
