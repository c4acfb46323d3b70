// A pseudo-terminal whose master the caller holds (Pty), and a program
// started on one (PtyChild): the pty opened, the child forked with the
// defaults a shell gives it (every signal at its default, none blocked), the
// pty made its controlling terminal and its standard streams, the program
// executed. The parent keeps the master (and, if asked, a description of the
// slave of its own), reads what the program writes with the time the last
// bytes came, and ends the child on close. A test that plays the program's
// side itself runs it in process on a bare Pty, or in a forked child that
// holds the slave as a plain descriptor (PtyChild::Run).
//
// One way to start a program on a terminal for the end-to-end harness, the
// tests that need a bare pty, the terminal's unit tests and the benchmarks.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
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

// A pty of its own: the master non-blocking, the slave as opened, in the
// line modes a new pty starts with (cooked, echo on: what a shell leaves).
class Pty {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  // Throws std::runtime_error when the pty cannot be opened.
  Pty(int rows, int cols);
  virtual ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int MasterFd() const { return master_fd_; }
  // The caller's own description of the slave; for a PtyChild -1 unless
  // keep_slave.
  int SlaveFd() const { return slave_fd_; }
  Clock::time_point LastByteTime() const { return last_byte_; }
  // The pty's line modes as it was opened.
  const termios& LineModesAtStart() const { return line_modes_at_start_; }

  // Reads what is there now into `sink`, `most` bytes at the most; the
  // number of bytes read.
  std::size_t ReadAvailable(const Sink& sink, std::size_t most = kAll);
  // Whether a child's end ends a wait. It writes nothing more then, but
  // while the caller keeps a slave of its own open its last bytes can still
  // be on their way (the kernel hands them to the master asynchronously).
  enum class AtEnd { Stop, KeepReading };
  // Reads into `sink` until `done()` holds, checked after every read; false
  // on timeout or (AtEnd::Stop) when the program ended first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, const Sink& sink,
                 AtEnd at_end = AtEnd::Stop);
  // Reads until nothing arrives for `quiet`; false on timeout.
  bool ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout, const Sink& sink);

  // Writes all of `bytes`, waiting for room; stops when the program has gone.
  void Send(std::string_view bytes);
  // The pty's size (the kernel signals SIGWINCH).
  void Resize(int rows, int cols);
  // The terminal's end closed: the kernel hangs the program's terminal up.
  void CloseMaster();

 protected:
  // A program's end, as ReadUntil watches for it: a descriptor readable
  // once it has ended (-1: none), whether its end is known, and the check
  // when the descriptor is readable (true once it has ended).
  virtual int EndFd() const { return -1; }
  virtual bool EndKnown() const { return false; }
  virtual bool CheckEnded() { return false; }

  // Hands over the slave as opened (the child's) and keeps `own_fd` in its
  // place as the caller's (-1: none).
  int TakeSlave(int own_fd);
  const std::string& SlaveName() const { return slave_name_; }

 private:
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string slave_name_;
  termios line_modes_at_start_{};
  Clock::time_point last_byte_{};
};

// A child forked on a pty of its own: a program, or a function of the
// caller's.
class PtyChild : public Pty {
 public:
  // The body of a child that runs no program: it gets the slave's
  // descriptor and ends the child itself (_exit); the child ends with
  // status 127 if it returns.
  using Body = std::function<void(int slave_fd)>;

  // Starts argv[0] (found on PATH when it has no slash). Throws
  // std::runtime_error when the pty, the fork or the exec fails.
  // StartTime() is taken right before fork(), ExecTime() once the parent
  // has seen the exec (the child's end of the report pipe closed by it).
  static std::unique_ptr<PtyChild> Start(const std::vector<std::string>& argv, const PtyChildOptions& options = {});
  // Forks a child that runs `body` on the pty's slave, held as a plain
  // descriptor: no session or process group of its own, no controlling
  // terminal, the caller's standard streams (a test's child that plays the
  // program's side). Of the options only the size, type_ahead and keep_slave
  // count.
  static std::unique_ptr<PtyChild> Run(const Body& body, const PtyChildOptions& options = {});
  ~PtyChild() override;  // SIGKILL and reap while it runs, then close

  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_; }
  Clock::time_point StartTime() const { return start_; }
  Clock::time_point ExecTime() const { return exec_seen_; }

  // Reaps the child if it has ended; its wait status then. Not again after.
  std::optional<int> TryReap();
  bool Exited();
  // Waits for the child to end (with WUNTRACED, or while it is traced, also
  // to stop); the wait status, -1 when there is no child to wait for. It is
  // kept once the child has ended.
  int Wait(int flags = 0);
  Clock::time_point ExitTime() const { return exit_time_; }
  // The wait status once reaped.
  std::optional<int> WaitStatus() const { return status_; }
  // SIGKILL and reap while it runs.
  void Kill();

 protected:
  int EndFd() const override { return pidfd_; }
  bool EndKnown() const override { return status_.has_value(); }
  bool CheckEnded() override { return Exited(); }

 private:
  PtyChild(int rows, int cols) : Pty(rows, cols) {}
  // The fork; in the child `in_child` runs, the parent waits for its exec
  // (or its end) on the pipe it reports through.
  static std::unique_ptr<PtyChild> Fork(const PtyChildOptions& options, const std::string& what,
                                        const std::function<void(int child_slave, int exec_error_fd)>& in_child);
  void Record(int status);

  int pidfd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  Clock::time_point start_{};
  Clock::time_point exec_seen_{};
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
