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

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "child_process.h"

extern char** environ;

namespace mkd {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

void PtyExecFailed(int exec_error_fd, int error) {
  const ssize_t ignored = write(exec_error_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

void PtyResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void PtyExec(const PtyExecPlan& plan, int exec_error_fd) {
  if (plan.pass_fd == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (plan.pass_fd >= 0 && dup2(plan.pass_fd, 3) < 0) {
    PtyExecFailed(exec_error_fd, errno);
  }
  if (plan.dir[0] != '\0' && chdir(plan.dir) != 0) PtyExecFailed(exec_error_fd, errno);
  execvpe(plan.argv[0], plan.argv, plan.envp != nullptr ? plan.envp : environ);
  PtyExecFailed(exec_error_fd, errno);
}

std::unique_ptr<PtyChild> PtyChild::Start(const std::vector<std::string>& argv, const PtyChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("PtyChild::Start: empty argv");
  std::unique_ptr<PtyChild> p(new PtyChild());

  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.cols);
  int slave = -1;
  char slave_name[256] = {};
  if (openpty(&p->master_fd_, &slave, slave_name, nullptr, &size) != 0) ThrowErrno("openpty");
  if (fcntl(p->master_fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(p->master_fd_, F_SETFL, fcntl(p->master_fd_, F_GETFL) | O_NONBLOCK) != 0) {
    close(slave);
    ThrowErrno("fcntl(master)");
  }
  tcgetattr(slave, &p->line_modes_at_start_);
  if (options.keep_slave) {
    p->slave_fd_ = open(slave_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->slave_fd_ < 0) {
      close(slave);
      ThrowErrno(std::string("open ") + slave_name);
    }
  }
  for (std::size_t done = 0; done < options.type_ahead.size();) {
    const ssize_t n = write(p->master_fd_, options.type_ahead.data() + done, options.type_ahead.size() - done);
    if (n < 0) {
      close(slave);
      ThrowErrno("write type-ahead");
    }
    done += static_cast<std::size_t>(n);
  }

  // Everything the child needs is made before fork(): after it, the child
  // only makes system calls.
  const ExecStrings args(argv);
  const std::optional<ExecStrings> envp =
      options.env ? std::optional<ExecStrings>(std::in_place, *options.env) : std::nullopt;
  const std::string dir = options.working_dir;
  const PtyExecPlan plan{args.Get(), envp ? envp->Get() : nullptr, dir.c_str(), options.pass_fd};

  int exec_error[2];
  if (pipe2(exec_error, O_CLOEXEC) != 0) {
    close(slave);
    ThrowErrno("pipe2");
  }
  p->start_ = Clock::now();
  p->pid_ = fork();
  if (p->pid_ < 0) {
    close(slave);
    ThrowErrno("fork");
  }
  if (p->pid_ == 0) {
    PtyResetSignals();
    close(exec_error[0]);
    // A session of its own with the pty as its controlling terminal
    // (TIOCSCTTY) and standard streams.
    if (login_tty(slave) != 0) PtyExecFailed(exec_error[1], errno);
    if (options.in_child) options.in_child(plan, exec_error[1]);
    PtyExec(plan, exec_error[1]);
  }
  close(slave);
  close(exec_error[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(exec_error[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(exec_error[0]);
  if (n > 0) {
    int status = 0;
    waitpid(p->pid_, &status, 0);
    p->status_ = status;
    errno = error;
    ThrowErrno("starting " + argv[0]);
  }
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  if (p->pidfd_ < 0) ThrowErrno("pidfd_open");
  return p;
}

PtyChild::~PtyChild() {
  Kill();
  for (int fd : {master_fd_, slave_fd_, pidfd_}) {
    if (fd >= 0) close(fd);
  }
}

void PtyChild::Kill() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    status_ = status;
    exit_time_ = Clock::now();
  }
}

std::optional<int> PtyChild::TryReap() {
  if (status_ || pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  status_ = status;
  exit_time_ = Clock::now();
  return status;
}

bool PtyChild::Exited() {
  TryReap();
  return status_.has_value();
}

std::size_t PtyChild::ReadAvailable(const Sink& sink) {
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(master_fd_, buffer, sizeof buffer);
    if (n > 0) {
      last_byte_ = Clock::now();
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return total;  // EAGAIN, or EIO once no slave is open
  }
}

bool PtyChild::ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, const Sink& sink) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (status_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadAvailable(sink);
    if ((fds[1].revents & POLLIN) != 0) {
      ReadAvailable(sink);
      if (!Exited()) continue;
      return done();
    }
  }
}

bool PtyChild::ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout, const Sink& sink) {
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

void PtyChild::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_fd_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    return;  // the program has gone
  }
}

void PtyChild::Resize(int rows, int cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) != 0) ThrowErrno("TIOCSWINSZ");
}

void PtyChild::CloseMaster() {
  if (master_fd_ >= 0) close(master_fd_);
  master_fd_ = -1;
}

}  // namespace mkd
