// How a console operation that fails leaves its caller.
//
// Console operations return no error codes: a failure goes to the program's
// error report, which ends the program. The report lives above the screen and
// keyboard layers, so they reach it through this callback. In the running
// program the callback never returns; a test's callback may throw to observe
// the failure, and an operation whose callback does return changes nothing.
#pragma once

#include <functional>

namespace mkd {

using FailureHandler = std::function<void(int code)>;

}  // namespace mkd
