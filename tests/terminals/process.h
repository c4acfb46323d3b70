// Starting, running and ending the programs the suite drives (terminals,
// X server, their command-line tools), always by the pid this process got,
// with deadlines instead of sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkd::terminals {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The terminal cannot be started on this machine (not installed, no X
// server...): its rows are skipped, saying why.
struct CannotStart : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommandResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // stdout and stderr together
};

// Runs argv to its end (killed after `timeout`) and returns what it printed.
// `env` entries ("NAME=value") are added to this process's environment;
// "NAME" alone removes NAME.
CommandResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  milliseconds timeout = milliseconds(10'000));
// Run, throwing with the output when the status is not 0.
std::string RunOk(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  milliseconds timeout = milliseconds(10'000));

// Whether `program` is found in PATH.
bool OnPath(const std::string& program);

// A child process started in a process group of its own; the destructor ends
// the group (SIGTERM, then SIGKILL after a grace period) and reaps the child.
class Child {
 public:
  // `fds` maps descriptors of this process onto the child's 0, 1, 2, 3...
  // (-1: /dev/null). Started as a session leader when `new_session`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::vector<int>& fds,
        bool new_session = false, const std::function<void()>& in_child = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status once the child has ended (non-blocking).
  std::optional<int> Poll();
  void End();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Ends a process that is not this one's child (a daemon that forked away),
// by its pid: SIGTERM, waits until it has gone, then SIGKILL.
void EndDaemon(pid_t pid);

// Polls `done` every few milliseconds until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout, milliseconds interval = milliseconds(10));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

// Bytes as C-like escapes: ESC as "\e", other controls as "\xNN"; for the
// results and messages.
std::string Escaped(const std::string& bytes);

}  // namespace mkd::terminals
