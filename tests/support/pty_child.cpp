/*
 * Opens a pty, forks a child onto its slave side and drives it from the master. Start prepares the
 * program's strings, and Fork runs the child's side and waits on a pipe that carries either an
 * errno or end of file. Reading then polls the master together with the child's pidfd, so output
 * and the child's end are both noticed. Once the child is reaped its wait status is kept in
 * status_, which the waiting, killing and polling code all consult before touching the pid again.
 */
#include "pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "child_process.h"

extern char** environ;

namespace mkd {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// The parent's read in Fork takes these bytes as the errno of a failed start. The child leaves by
// _exit, so no exit handlers or stdio buffers copied from the parent run.
void PtyExecFailed(int exec_error_fd, int error) {
  const ssize_t ignored = write(exec_error_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Ignored signals and the signal mask survive an exec, so both are reset here. The calls for
// SIGKILL and SIGSTOP fail, which does no harm.
void PtyResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void PtyExec(const PtyExecPlan& plan, int exec_error_fd) {
  // dup2 of a descriptor onto itself leaves its close-on-exec flag alone, so a pass_fd that is
  // already 3 has the flag cleared by hand. For any other number the copy made by dup2 starts with
  // it clear.
  if (plan.pass_fd == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (plan.pass_fd >= 0 && dup2(plan.pass_fd, 3) < 0) {
    PtyExecFailed(exec_error_fd, errno);
  }
  if (plan.dir[0] != '\0' && chdir(plan.dir) != 0) PtyExecFailed(exec_error_fd, errno);
  execvpe(plan.argv[0], plan.argv, plan.envp != nullptr ? plan.envp : environ);
  PtyExecFailed(exec_error_fd, errno);
}

Pty::Pty(int rows, int cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  char slave_name[256] = {};
  if (openpty(&master_fd_, &slave_fd_, slave_name, nullptr, &size) != 0) ThrowErrno("openpty");
  slave_name_ = slave_name;
  // Close-on-exec keeps the master out of the started program, which would otherwise hold its own
  // terminal open. Non-blocking lets ReadAvailable stop when nothing is left. A throwing
  // constructor runs no destructor, so both descriptors are closed here, with errno saved across
  // the closes.
  if (fcntl(master_fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0) {
    const int error = errno;
    close(master_fd_);
    close(slave_fd_);
    errno = error;
    ThrowErrno("fcntl(master)");
  }
  tcgetattr(slave_fd_, &line_modes_at_start_);
}

Pty::~Pty() {
  for (int fd : {master_fd_, slave_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// The destructor no longer closes the returned descriptor; the caller must.
int Pty::TakeSlave(int own_fd) {
  const int as_opened = slave_fd_;
  slave_fd_ = own_fd;
  return as_opened;
}

std::size_t Pty::ReadAvailable(const Sink& sink, std::size_t most) {
  std::size_t total = 0;
  char buffer[65536];
  while (total < most) {
    const ssize_t n = read(master_fd_, buffer, std::min(sizeof buffer, most - total));
    if (n > 0) {
      last_byte_ = Clock::now();
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN, or EIO once no slave is open
  }
  return total;
}

bool Pty::ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, const Sink& sink,
                    AtEnd at_end) {
  const bool watch_end = at_end == AtEnd::Stop;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (watch_end && EndKnown()) return false;
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as a timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // poll() skips a negative descriptor.
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {watch_end ? EndFd() : -1, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadAvailable(sink);
    if ((fds[1].revents & POLLIN) != 0) {
      // The child may have written between the read above and its end, so the master is read once
      // more before done() decides.
      ReadAvailable(sink);
      if (!CheckEnded()) continue;
      return done();
    }
  }
}

// The timeout is checked only between polls: with quiet 50 and timeout 200, a poll begun at 190
// may still return true at 240.
bool Pty::ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout, const Sink& sink) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd fd{master_fd_, POLLIN, 0};
    const int r = poll(&fd, 1, static_cast<int>(quiet.count()));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r == 0) return true;
    if (r > 0 && ReadAvailable(sink) == 0) return true;  // hung up
  }
  return false;
}

void Pty::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pty's input queue is full; wait up to 100 ms for room, then try again.
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_fd_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    return;  // the program has gone
  }
}

void Pty::Resize(int rows, int cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) != 0) ThrowErrno("TIOCSWINSZ");
}

void Pty::CloseMaster() {
  if (master_fd_ >= 0) close(master_fd_);
  master_fd_ = -1;
}

std::unique_ptr<PtyChild> PtyChild::Fork(const PtyChildOptions& options, const std::string& what,
                                         const std::function<void(int child_slave, int exec_error_fd)>& in_child) {
  std::unique_ptr<PtyChild> p(new PtyChild(options.rows, options.cols));
  int own_slave = -1;
  if (options.keep_slave) {
    // Opened by name rather than duplicated, because O_NONBLOCK belongs to the open description
    // and a duplicate would share it with the child. O_NOCTTY keeps the pty from becoming the
    // caller's own controlling terminal.
    own_slave = open(p->SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own_slave < 0) ThrowErrno("open " + p->SlaveName());
  }
  const int slave = p->TakeSlave(own_slave);
  // The child's slave is closed in the parent however the start ends.
  struct CloseOnReturn {
    int fd;
    ~CloseOnReturn() { close(fd); }
  } const close_slave{slave};
  // Nothing reads the slave yet and the master does not block, so type-ahead that overfills the
  // queue ends in a throw.
  for (std::size_t done = 0; done < options.type_ahead.size();) {
    const ssize_t n = write(p->MasterFd(), options.type_ahead.data() + done, options.type_ahead.size() - done);
    if (n < 0) ThrowErrno("write type-ahead");
    done += static_cast<std::size_t>(n);
  }

  int exec_error[2];
  // A successful exec closes the child's write end, and the parent reads 0 bytes; a failed one
  // sends its errno first.
  if (pipe2(exec_error, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  p->start_ = Clock::now();
  p->pid_ = fork();
  if (p->pid_ < 0) {
    const int error = errno;
    close(exec_error[0]);
    close(exec_error[1]);
    errno = error;
    ThrowErrno("fork");
  }
  if (p->pid_ == 0) {
    PtyResetSignals();
    close(exec_error[0]);
    in_child(slave, exec_error[1]);
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file.
  close(exec_error[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(exec_error[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  p->exec_seen_ = Clock::now();
  close(exec_error[0]);
  if (n > 0) {
    // Reaps the failed child; errno is set afterwards because waiting may change it.
    p->Wait();
    errno = error;
    ThrowErrno(what);
  }
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  if (p->pidfd_ < 0) ThrowErrno("pidfd_open");
  return p;
}

std::unique_ptr<PtyChild> PtyChild::Start(const std::vector<std::string>& argv, const PtyChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("PtyChild::Start: empty argv");
  // Everything the child needs is made before fork(): after it, the child
  // only makes system calls.
  const ExecStrings args(argv);
  const std::optional<ExecStrings> envp =
      options.env ? std::optional<ExecStrings>(std::in_place, *options.env) : std::nullopt;
  const std::string dir = options.working_dir;
  // The plan only points into args, envp and dir, which outlive the call to Fork.
  const PtyExecPlan plan{args.Get(), envp ? envp->Get() : nullptr, dir.c_str(), options.pass_fd};
  return Fork(options, "starting " + argv[0], [&](int slave, int exec_error_fd) {
    // A session of its own with the pty as its controlling terminal
    // (TIOCSCTTY) and standard streams.
    if (login_tty(slave) != 0) PtyExecFailed(exec_error_fd, errno);
    if (options.in_child) options.in_child(plan, exec_error_fd);
    PtyExec(plan, exec_error_fd);
  });
}

std::unique_ptr<PtyChild> PtyChild::Run(const Body& body, const PtyChildOptions& options) {
  return Fork(options, "running a child", [&](int slave, int exec_error_fd) {
    // No program to wait for: the start is done.
    close(exec_error_fd);
    body(slave);
  });
}

// Kill needs the pid and status kept here, so it runs before the base class closes the pty.
PtyChild::~PtyChild() {
  Kill();
  if (pidfd_ >= 0) close(pidfd_);
}

// A stop is not an end: status_ stays empty, so later waits still ask the kernel.
void PtyChild::Record(int status) {
  if (WIFSTOPPED(status)) return;
  status_ = status;
  exit_time_ = Clock::now();
}

void PtyChild::Kill() {
  // pid_ is -1 until a fork succeeds, and kill(-1) would signal every process the caller may
  // signal.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  // A traced child may report a stop before its end.
  while (!status_) {
    if (Wait() < 0) Record(0);  // reaped elsewhere: its pid is not ours to signal again
  }
}

// With WNOHANG a child still running gives -1 as well, since waitpid returns 0. A stop's status is
// returned but not kept.
int PtyChild::Wait(int flags) {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return -1;
  Record(status);
  return status;
}

// Reports the status only to the call that reaps; WaitStatus has it from then on.
std::optional<int> PtyChild::TryReap() {
  if (status_ || pid_ <= 0) return std::nullopt;
  const int status = Wait(WNOHANG);
  if (!status_) return std::nullopt;
  return status;
}

bool PtyChild::Exited() {
  TryReap();
  return status_.has_value();
}

}  // namespace mkd
