// The last step of every end of the program.
//
// The running program ends the process here. Tests put in an exit that throws
// `ProgramEnded`, so that an end can be observed without the test process
// ending.
#pragma once

namespace mkd {

class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  [[noreturn]] virtual void Exit(int status) = 0;
};

// Ends the process at once (after the console has given the terminal back).
class SystemExit final : public ProcessExit {
 public:
  [[noreturn]] void Exit(int status) override;
};

struct ProgramEnded {
  int status = 0;
};

}  // namespace mkd
