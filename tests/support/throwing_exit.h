// An exit for tests: it throws ProgramEnded, so that an end can be observed
// without the test process ending.
#pragma once

#include <optional>

#include "services/process_exit.h"

namespace mkd {

class ThrowingExit final : public ProcessExit {
 public:
  [[noreturn]] void Exit(int status) override { throw ProgramEnded{status}; }
};

// The status the program ended with while `run` ran; none when `run`
// returned.
template <class Run>
std::optional<int> EndStatusOf(Run&& run) {
  try {
    run();
  } catch (const ProgramEnded& end) {
    return end.status;
  }
  return std::nullopt;
}

}  // namespace mkd
