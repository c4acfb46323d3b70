/*
 * Puts a program on a new pty and plays the terminal at the other end, so that its output can be
 * timed and its final picture compared. Start() forks the child and leaves two descriptors to
 * poll: the non-blocking master for output and a pidfd for the exit. Both waits go through
 * ReadAvailable(), which stores the bytes, feeds the emulator and sends its replies back with
 * Send(). Snapshot() turns the emulator's screen into a Grid of visible colours, and
 * CompareGrids() reports the first difference between two of them.
 */
#include "bench_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "core/palette.h"

namespace mkd::bench {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The terminal's own default colours, unlike any PC colour, so that a cell
// left in them cannot pass for black or light grey.
constexpr VtRgb kDefaultFg{0xE5, 0xE5, 0xE5};
constexpr VtRgb kDefaultBg{0x1C, 0x1C, 0x1C};

}  // namespace

VtermOptions PcTerminal() {
  VtermOptions options;
  options.bold_is_bright = true;
  options.default_colours = VtermOptions::DefaultColours{kDefaultFg, kDefaultBg};
  std::array<VtRgb, 16> palette{};
  for (int ansi = 0; ansi < 16; ++ansi) {
    // kVgaPalette is in PC order while the loop counts in ANSI order. PcToAnsiColour serves in
    // this direction too because swapping the red and blue bits undoes itself: ANSI 1, red, takes
    // PC entry 4.
    const Rgb& rgb = kVgaPalette[PcToAnsiColour(ansi)];
    palette[static_cast<std::size_t>(ansi)] = {rgb.red, rgb.green, rgb.blue};
  }
  options.palette = palette;
  return options;
}

Grid Snapshot(const VtermScreen& screen) {
  Grid grid;
  grid.rows = screen.Rows();
  grid.cols = screen.Cols();
  grid.cells.resize(static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.cols));
  for (int row = 1; row <= grid.rows; ++row) {
    for (int col = 1; col <= grid.cols; ++col) {
      const VtCell raw = screen.Cell(row, col);
      // Rows and columns count from 1, the vector from 0, row by row: with 80 columns, row 2
      // column 3 is index 82.
      GridCell& cell = grid.cells[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(grid.cols) + (col - 1)];
      cell.code_point = raw.code_point;
      cell.fg = raw.fg.Packed();
      cell.bg = raw.bg.Packed();
      cell.blink = raw.blink;
      cell.bold = raw.bold;
      cell.reverse = raw.reverse;
      // After the swap fg and bg are what the eye sees. CompareGrids() ignores the reverse flag,
      // so a reversed cell equals a plain one that shows the same colours.
      if (cell.reverse) std::swap(cell.fg, cell.bg);
    }
  }
  grid.cursor_row = screen.CursorRow();
  grid.cursor_col = screen.CursorCol();
  grid.cursor_visible = screen.CursorVisible();
  return grid;
}

std::string CompareGrids(const Grid& a, const Grid& b, int rows, int cols) {
  std::ostringstream out;
  // The grids may be larger than the compared area but not smaller, since At() indexes the cells
  // without a bounds check.
  if (a.rows < rows || b.rows < rows || a.cols < cols || b.cols < cols) {
    out << "grid sizes " << a.rows << 'x' << a.cols << " and " << b.rows << 'x' << b.cols;
    return out.str();
  }
  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= cols; ++col) {
      const GridCell& x = a.At(row, col);
      const GridCell& y = b.At(row, col);
      // A blank's foreground cannot be seen; everything else must agree.
      const bool blank = x.code_point == U' ' && y.code_point == U' ';
      if (x.code_point != y.code_point || x.bg != y.bg || x.blink != y.blink ||
          (!blank && (x.fg != y.fg || x.bold != y.bold))) {
        // Row and column go out before std::hex, which would otherwise stick to them. Colours
        // carry no leading zeros: 0x0000AA prints as aa.
        out << "cell (" << row << ", " << col << "): U+" << std::hex << x.code_point << " fg " << x.fg << " bg " << x.bg
            << " vs U+" << y.code_point << " fg " << y.fg << " bg " << y.bg;
        return out.str();
      }
    }
  }
  if (a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col || a.cursor_visible != b.cursor_visible) {
    out << "cursor (" << a.cursor_row << ", " << a.cursor_col << (a.cursor_visible ? ") shown" : ") hidden") << " vs ("
        << b.cursor_row << ", " << b.cursor_col << (b.cursor_visible ? ") shown" : ") hidden");
  }
  return out.str();
}

std::unique_ptr<PtyProcess> PtyProcess::Start(const std::vector<std::string>& argv, const PtyOptions& options) {
  // From here on a throw runs the destructor, which closes the descriptors held in p and kills the
  // child if it was already forked.
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->screen_ = std::make_unique<VtermScreen>(options.rows, options.cols, PcTerminal());
  p->answer_strings_ = options.answer_strings;

  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.cols);
  int slave = -1;
  if (openpty(&p->master_fd_, &slave, nullptr, nullptr, &size) != 0) ThrowErrno("openpty");
  // Close-on-exec keeps the master out of the program. O_NONBLOCK is what ends the loop in
  // ReadAvailable(), which reads until there is nothing left.
  if (fcntl(p->master_fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(p->master_fd_, F_SETFL, fcntl(p->master_fd_, F_GETFL) | O_NONBLOCK) != 0) {
    ThrowErrno("fcntl");
  }

  // Everything the child needs is made before fork(): after it, the child
  // only makes system calls.
  const ExecStrings envp(options.env);
  const ExecStrings args(argv);
  const std::string dir = options.working_dir;
  const int pass_fd = options.pass_fd;

  p->start_ = Clock::now();
  p->pid_ = fork();
  if (p->pid_ < 0) ThrowErrno("fork");
  if (p->pid_ == 0) {
    // Ignored signals and the signal mask both survive execve(), so they are reset here or the
    // program would inherit the bench's. The calls for SIGKILL and SIGSTOP fail, which does no
    // harm.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Starts a new session with the slave as controlling terminal and as fds 0 to 2. It comes
    // before the dup2() below because the slave itself may be fd 3. A failed setup step exits with
    // 126, a failed execve() with 127; _exit() skips the parent's exit handlers and buffered
    // output.
    if (login_tty(slave) != 0) _exit(126);
    if (pass_fd >= 0) {
      // dup2() of 3 onto itself does nothing and would leave a close-on-exec flag set, so the flag
      // is cleared by hand. A copy onto another number starts without it.
      if (pass_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (dup2(pass_fd, 3) < 0) {
        _exit(126);
      }
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(args.Get()[0], args.Get(), envp.Get());
    _exit(127);
  }
  // While the parent held the slave open, the master would not hang up when the program ends.
  close(slave);
  // A pidfd polls as readable once the process ends, so WaitFor() can watch for output and exit in
  // a single poll().
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  if (p->pidfd_ < 0) ThrowErrno("pidfd_open");
  return p;
}

PtyProcess::~PtyProcess() {
  Kill();
  for (int fd : {master_fd_, pidfd_}) {
    if (fd >= 0) close(fd);
  }
}

void PtyProcess::Kill() {
  // pid_ is still -1 when Start() failed early, and kill(-1) would signal every process it may
  // reach. Once reaped, the number can belong to another process, hence the exited_ test.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
}

bool PtyProcess::Exited() {
  if (exited_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    // This is the time the exit was noticed here, not when it happened. Kill() leaves exit_time_
    // unset.
    exit_time_ = Clock::now();
  }
  return exited_;
}

std::size_t PtyProcess::ReadAvailable() {
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(master_fd_, buffer, sizeof buffer);
    if (n > 0) {
      // Taken before the emulator runs, so that its work does not count in the arrival time.
      last_byte_ = Clock::now();
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      output_.append(bytes);
      screen_->Feed(bytes);
      std::string replies = screen_->TakeReplies();
      if (!answer_strings_) {
        for (std::size_t at = replies.find("\x1bP"); at != std::string::npos; at = replies.find("\x1bP", at)) {
          const std::size_t end = replies.find("\x1b\\", at);
          replies.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        }
      }
      if (!replies.empty()) Send(replies);
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return total;  // EAGAIN, or EIO once the program has gone
  }
}

bool PtyProcess::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before exited_ and the deadline, so a condition met by the program's last bytes still
    // counts, and a zero timeout still gets one check.
    if (done()) return true;
    if (exited_) return false;
    // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
    if (fds[1].revents & POLLIN) {
      // Bytes may have come in between the read above and the exit. This takes them before
      // Exited() sets the flag that stops this loop from reading again.
      ReadAvailable();
      Exited();
    }
  }
}

bool PtyProcess::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd fd{master_fd_, POLLIN, 0};
    // Each poll waits the full quiet time, so any output restarts it. The deadline is tested only
    // between polls: a poll begun just before it can still return true up to one quiet period
    // late.
    const int r = poll(&fd, 1, static_cast<int>(quiet.count()));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r == 0) return true;
    if (r > 0 && ReadAvailable() == 0) return true;  // hung up
  }
  return false;
}

void PtyProcess::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The master is non-blocking, so a full input queue shows up as EAGAIN. It waits up to 100 ms
    // for room, then tries again with the bytes that are left.
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_fd_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    return;  // the program has gone
  }
}

void PtyProcess::Resize(int rows, int cols) {
  // Output written for the old size but not yet read will be fed to a screen of the new size.
  screen_->Resize(rows, cols);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) != 0) ThrowErrno("TIOCSWINSZ");
}

}  // namespace mkd::bench
