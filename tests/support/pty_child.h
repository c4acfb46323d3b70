// A program started on a pseudo-terminal of its own: the pty opened, the
// child forked with the defaults a shell gives it (every signal at its
// default, none blocked), the pty made its controlling terminal and its
// standard streams, the program executed. The parent keeps the master (and,
// if asked, a description of the slave of its own), reads what the program
// writes with the time the last bytes came, and ends the child on close.
//
// One way to start a program on a terminal for the end-to-end harness, the
// tests that need a bare pty and the benchmarks.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkd {

// The program, its environment and its directory, made before fork().
struct PtyExecPlan {
  char* const* argv;
  char* const* envp;  // null: this process's environment
  const char* dir;    // empty: stay
  int pass_fd;
};

struct PtyChildOptions {
  int rows = 25;
  int cols = 80;
  // The program's whole environment; none: this process's own.
  std::optional<std::vector<std::string>> env;
  std::string working_dir;  // empty: the current one
  int pass_fd = -1;         // inherited by the program as descriptor 3
  // Keys typed before the program existed: written into the pty before fork().
  std::string type_ahead;
  // The parent keeps a non-blocking description of the slave of its own: it
  // keeps the pty alive after the child has gone and reads its line modes.
  bool keep_slave = false;
  // Runs in the child once the pty is its controlling terminal, just before
  // the program is executed, with what PtyExec needs to execute it and the
  // descriptor an exec failure is reported through (its errno as an int).
  // Only async-signal-safe calls; it may end the child itself or execute the
  // program its own way (after a fork of its own, say).
  std::function<void(const PtyExecPlan& plan, int exec_error_fd)> in_child;
};

class PtyChild {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;

  // Starts argv[0] (found on PATH when it has no slash). Throws
  // std::runtime_error when the pty, the fork or the exec fails.
  // StartTime() is taken right before fork().
  static std::unique_ptr<PtyChild> Start(const std::vector<std::string>& argv, const PtyChildOptions& options = {});
  ~PtyChild();  // SIGKILL and reap while it runs, then close
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t Pid() const { return pid_; }
  int MasterFd() const { return master_fd_; }
  int SlaveFd() const { return slave_fd_; }  // -1 unless keep_slave
  int PidFd() const { return pidfd_; }
  Clock::time_point StartTime() const { return start_; }
  Clock::time_point LastByteTime() const { return last_byte_; }
  // The pty's line modes as the child found them.
  const termios& LineModesAtStart() const { return line_modes_at_start_; }

  // Reads what is there now into `sink`; the number of bytes read.
  std::size_t ReadAvailable(const Sink& sink);
  // Reads into `sink` until `done()` holds, checked after every read; false
  // on timeout or when the program ended first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, const Sink& sink);
  // Reads until nothing arrives for `quiet`; false on timeout.
  bool ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout, const Sink& sink);

  // Writes all of `bytes`, waiting for room; stops when the program has gone.
  void Send(std::string_view bytes);
  // The pty's size (the kernel signals SIGWINCH).
  void Resize(int rows, int cols);
  // The terminal's end closed: the kernel hangs the program's terminal up.
  void CloseMaster();

  // Reaps the child if it has ended; its wait status then. Not again after.
  std::optional<int> TryReap();
  bool Exited();
  Clock::time_point ExitTime() const { return exit_time_; }
  // The wait status once reaped.
  std::optional<int> WaitStatus() const { return status_; }
  // SIGKILL and reap while it runs.
  void Kill();

 private:
  PtyChild() = default;

  int master_fd_ = -1;
  int slave_fd_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  termios line_modes_at_start_{};
  std::optional<int> status_;
  Clock::time_point start_{};
  Clock::time_point last_byte_{};
  Clock::time_point exit_time_{};
};

// Executes the plan's program (found on PATH when it has no slash) with the
// pass_fd as descriptor 3, in its directory; on failure writes errno to
// `exec_error_fd` and ends with status 127. Only async-signal-safe calls.
[[noreturn]] void PtyExec(const PtyExecPlan& plan, int exec_error_fd);
// Writes `error` to `exec_error_fd` and ends the child with status 127.
[[noreturn]] void PtyExecFailed(int exec_error_fd, int error);
// Every signal at its default and none blocked, as a shell starts a program.
void PtyResetSignals();

}  // namespace mkd
