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
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "palette.h"

namespace mkd::bench {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The terminal's own default colours, unlike any PC colour, so that a cell
// left in them cannot pass for black or light grey.
constexpr std::uint32_t kDefaultFg = 0xE5E5E5;
constexpr std::uint32_t kDefaultBg = 0x1C1C1C;

std::uint32_t Packed(const VTermColor& c) {
  return (std::uint32_t{c.rgb.red} << 16) | (std::uint32_t{c.rgb.green} << 8) | c.rgb.blue;
}

}  // namespace

struct Emulator::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  VTermScreenCallbacks callbacks{};
  int rows = 0;
  int cols = 0;
  ~Impl() {
    if (vt != nullptr) vterm_free(vt);
  }
};

struct EmulatorAccess {
  static void Reply(Emulator& e, const char* bytes, std::size_t length) { e.replies_.append(bytes, length); }
  static void CursorVisible(Emulator& e, bool visible) { e.cursor_visible_ = visible; }
};

namespace {

void OnOutput(const char* bytes, std::size_t length, void* user) {
  EmulatorAccess::Reply(*static_cast<Emulator*>(user), bytes, length);
}

int OnTermProp(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    EmulatorAccess::CursorVisible(*static_cast<Emulator*>(user), value->boolean != 0);
  }
  return 1;
}

}  // namespace

Emulator::Emulator(int rows, int cols) : impl_(std::make_unique<Impl>()) {
  Impl& e = *impl_;
  e.vt = vterm_new(rows, cols);
  if (e.vt == nullptr) throw std::runtime_error("vterm_new failed");
  e.rows = rows;
  e.cols = cols;
  vterm_set_utf8(e.vt, 1);
  vterm_output_set_callback(e.vt, &OnOutput, this);
  e.screen = vterm_obtain_screen(e.vt);
  e.state = vterm_obtain_state(e.vt);
  e.callbacks.settermprop = &OnTermProp;
  vterm_screen_set_callbacks(e.screen, &e.callbacks, this);
  vterm_state_set_bold_highbright(e.state, 1);
  VTermColor fg;
  VTermColor bg;
  vterm_color_rgb(&fg, kDefaultFg >> 16, (kDefaultFg >> 8) & 0xFF, kDefaultFg & 0xFF);
  vterm_color_rgb(&bg, kDefaultBg >> 16, (kDefaultBg >> 8) & 0xFF, kDefaultBg & 0xFF);
  vterm_state_set_default_colors(e.state, &fg, &bg);
  vterm_screen_reset(e.screen, 1);
  // The sixteen ANSI colours show the VGA values, as on a terminal set up
  // with the PC palette; so both colour modes give the same cells.
  for (int ansi = 0; ansi < 16; ++ansi) {
    const Rgb& rgb = kVgaPalette[PcToAnsiColour(ansi)];
    VTermColor colour;
    vterm_color_rgb(&colour, rgb.red, rgb.green, rgb.blue);
    vterm_state_set_palette_color(e.state, ansi, &colour);
  }
}

Emulator::~Emulator() = default;

void Emulator::Write(std::string_view bytes) { vterm_input_write(impl_->vt, bytes.data(), bytes.size()); }

void Emulator::Resize(int rows, int cols) {
  vterm_set_size(impl_->vt, rows, cols);
  impl_->rows = rows;
  impl_->cols = cols;
}

std::string Emulator::TakeReplies() {
  std::string out;
  out.swap(replies_);
  return out;
}

std::uint32_t Emulator::CodePointAt(int row, int col) const {
  VTermScreenCell raw{};
  vterm_screen_get_cell(impl_->screen, VTermPos{row - 1, col - 1}, &raw);
  return raw.chars[0] == 0 ? U' ' : raw.chars[0];
}

Grid Emulator::Snapshot() const {
  Grid grid;
  grid.rows = impl_->rows;
  grid.cols = impl_->cols;
  grid.cells.resize(static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.cols));
  for (int row = 0; row < grid.rows; ++row) {
    for (int col = 0; col < grid.cols; ++col) {
      VTermScreenCell raw{};
      vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &raw);
      vterm_screen_convert_color_to_rgb(impl_->screen, &raw.fg);
      vterm_screen_convert_color_to_rgb(impl_->screen, &raw.bg);
      GridCell& cell = grid.cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.cols) + col];
      cell.code_point = raw.chars[0] == 0 ? U' ' : raw.chars[0];
      cell.fg = Packed(raw.fg);
      cell.bg = Packed(raw.bg);
      cell.blink = raw.attrs.blink != 0;
      cell.bold = raw.attrs.bold != 0;
      cell.reverse = raw.attrs.reverse != 0;
      if (cell.reverse) std::swap(cell.fg, cell.bg);
    }
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  grid.cursor_row = pos.row + 1;
  grid.cursor_col = pos.col + 1;
  grid.cursor_visible = cursor_visible_;
  return grid;
}

std::string CompareGrids(const Grid& a, const Grid& b, int rows, int cols) {
  std::ostringstream out;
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
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->emulator_ = std::make_unique<Emulator>(options.rows, options.cols);
  p->answer_strings_ = options.answer_strings;

  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.cols);
  int slave = -1;
  if (openpty(&p->master_fd_, &slave, nullptr, nullptr, &size) != 0) ThrowErrno("openpty");
  if (fcntl(p->master_fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(p->master_fd_, F_SETFL, fcntl(p->master_fd_, F_GETFL) | O_NONBLOCK) != 0) {
    ThrowErrno("fcntl");
  }

  // Everything the child needs is made before fork(): after it, the child
  // only makes system calls.
  std::vector<std::string> env = options.env;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string dir = options.working_dir;
  const int pass_fd = options.pass_fd;

  p->start_ = Clock::now();
  p->pid_ = fork();
  if (p->pid_ < 0) ThrowErrno("fork");
  if (p->pid_ == 0) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (login_tty(slave) != 0) _exit(126);
    if (pass_fd >= 0) {
      if (pass_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (dup2(pass_fd, 3) < 0) {
        _exit(126);
      }
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(slave);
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
      last_byte_ = Clock::now();
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      output_.append(bytes);
      emulator_->Write(bytes);
      std::string replies = emulator_->TakeReplies();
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
    if (done()) return true;
    if (exited_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (r <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
    if (fds[1].revents & POLLIN) {
      ReadAvailable();
      Exited();
    }
  }
}

bool PtyProcess::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd fd{master_fd_, POLLIN, 0};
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
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_fd_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    return;  // the program has gone
  }
}

void PtyProcess::Resize(int rows, int cols) {
  emulator_->Resize(rows, cols);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) != 0) ThrowErrno("TIOCSWINSZ");
}

std::vector<std::string> TerminalEnvironment(std::string_view term, std::string_view colorterm) {
  std::vector<std::string> env;
  env.push_back("TERM=" + std::string(term));
  if (!colorterm.empty()) env.push_back("COLORTERM=" + std::string(colorterm));
  env.push_back("LANG=C.UTF-8");
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  return env;
}

}  // namespace mkd::bench
