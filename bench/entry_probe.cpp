// A session module that only tells when its entry point was reached: the
// monotonic clock, in nanoseconds, written as 8 bytes to fd 3 (the bench
// passes a pipe there), then it returns and the console ends the program.
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "session_module.hpp"

namespace {

void Run(mkd::session::SessionConsole&) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  [[maybe_unused]] const ssize_t n = write(3, &ns, sizeof ns);
}

}  // namespace

MKD_SESSION_MODULE(Run)
