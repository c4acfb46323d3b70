#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "terminal_restore.h"

namespace mkd {
namespace {

// DSR 6 (cursor position report) fenced by DA1: terminals answer in order
// and every one we target answers DA1, so its reply says that everything
// asked before it has been answered or ignored.
constexpr std::string_view kCursorQuery = "\x1b[6n\x1b[c";

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // Rounded up: poll() must not wake before the deadline and then find
  // nothing left to wait.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

KeyDecoder::Millis NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Sorts what the decoder finds during the query: keys go on to the caller,
// the answers are kept, and the DA1 reply ends the wait.
struct QuerySink final : KeyDecoder::Sink {
  QuerySink(KeyDecoder::Sink& keys_sink, TerminalStart& found) : keys(keys_sink), start(found) {}
  void OnKey(const KeyPress& key) override { keys.OnKey(key); }
  void OnReply(const TerminalReply& reply) override {
    if (start.answered) {
      keys.OnReply(reply);
      return;
    }
    switch (reply.kind) {
      case TerminalReply::Kind::CursorPosition: start.cursor = ScreenPos{reply.row, reply.column}; break;
      case TerminalReply::Kind::DeviceAttributes: start.answered = true; break;
      default: start.replies.push_back(reply); break;
    }
  }
  KeyDecoder::Sink& keys;
  TerminalStart& start;
};

bool RawModeTook(const termios& wanted, const termios& got) {
  constexpr tcflag_t kInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  constexpr tcflag_t kLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  return (got.c_iflag & kInputOff) == (wanted.c_iflag & kInputOff) &&
         (got.c_lflag & kLocalOff) == (wanted.c_lflag & kLocalOff) &&
         (got.c_oflag & OPOST) == (wanted.c_oflag & OPOST) && (got.c_cflag & CSIZE) == (wanted.c_cflag & CSIZE) &&
         got.c_cc[VMIN] == wanted.c_cc[VMIN] && got.c_cc[VTIME] == wanted.c_cc[VTIME];
}

constexpr std::size_t kBacklogMax = std::size_t{1} << 20;
// How long the orderly end waits for a terminal that takes none of the
// output still waiting.
constexpr auto kEndOutputPatience = std::chrono::milliseconds(1000);

int OpenPrivate(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

// A terminal reopened by its name: an open file description of our own. A
// descriptor that is no terminal (a pipe in a test) is duplicated.
int PrivateDuplicate(int fd) {
  char name[256];
  if (::isatty(fd) == 1 && ::ttyname_r(fd, name, sizeof name) == 0) {
    const int own = OpenPrivate(name);
    if (own >= 0) {
      return own;
    }
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Returns once this process is in the foreground process group of `fd` (at
// once when `fd` is no controlling terminal of it). Until then it stops, as
// the kernel stops a background job that sets its terminal's modes
// (SIGTTOU), also when it was started with SIGTTOU ignored, which would let
// it change the shell's modes: a job-control shell shows the job stopped,
// and its `fg` continues it in the foreground. A stop the kernel discards
// (an orphaned process group) leaves it waiting, looking again every half
// second.
void WaitUntilForeground(int fd) {
  for (pid_t foreground = ::tcgetpgrp(fd); foreground >= 0 && foreground != ::getpgrp(); foreground = ::tcgetpgrp(fd)) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction found {};
    ::sigaction(SIGTTOU, &by_default, &found);
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t mask;
    ::pthread_sigmask(SIG_UNBLOCK, &ttou, &mask);
    ::kill(0, SIGTTOU);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGTTOU, &found, nullptr);
    if (::tcgetpgrp(fd) != ::getpgrp()) {
      const timespec pause{0, 500'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

TerminalDevice OpenProcessTerminal(std::string_view term) {
  // A terminal that cannot place the cursor cannot show the screen.
  if (term == "dumb") {
    return {-1, "this terminal cannot place the cursor (TERM=dumb); run it in a full-screen terminal"};
  }
  const int fd = OpenPrivate("/dev/tty");
  if (fd >= 0) {
    return {fd, ""};
  }
  const int tty_error = errno;
  if (tty_error == EMFILE || tty_error == ENFILE || tty_error == ENOMEM) {
    return {-1, std::string("cannot open the terminal: ") + std::strerror(tty_error)};
  }
  // No controlling terminal (setsid, a service): a terminal on standard
  // output or input still shows the screen and types the keys.
  for (int standard : {STDOUT_FILENO, STDIN_FILENO}) {
    if (::isatty(standard) == 1) {
      const int own = PrivateDuplicate(standard);
      if (own >= 0) {
        return {own, ""};
      }
    }
  }
  return {-1, "no terminal to show the menu on; start it from a terminal"};
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor: this one, since those below are open.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

int CursorQueryTimeoutMs(bool remote_session) { return remote_session ? 1000 : 200; }

Terminal::Terminal(int tty_fd)
    : input_fd_(tty_fd), output_fd_(tty_fd), input_is_tty_(::isatty(tty_fd) == 1), output_is_tty_(input_is_tty_) {}

Terminal::Terminal(int input_fd, int output_fd)
    : input_fd_(PrivateDuplicate(input_fd)),
      output_fd_(output_fd == input_fd ? input_fd_ : PrivateDuplicate(output_fd)),
      input_is_tty_(::isatty(input_fd_) == 1),
      output_is_tty_(::isatty(output_fd_) == 1) {}

Terminal::~Terminal() {
  if (restore_installed_) {
    Restore();
    UninstallTerminalRestore();
  }
  if (output_fd_ >= 0 && output_fd_ != input_fd_) {
    ::close(output_fd_);
  }
  if (input_fd_ >= 0) {
    ::close(input_fd_);
  }
}

TerminalStart Terminal::Start(std::string_view start_bytes, std::string_view give_back_bytes, int query_timeout_ms,
                              KeyDecoder& decoder, KeyDecoder::Sink& keys, std::string_view questions) {
  // A second start would save the raw mode as the one to give back.
  if (started_) {
    return {};
  }
  started_ = true;
  give_back_ = give_back_bytes;
  reenter_ = start_bytes;

  // Started in the background (`menu &`): its modes and screen are the
  // foreground job's until this one is brought there.
  if (input_is_tty_) WaitUntilForeground(input_fd_);

  TerminalRestoreSetup setup;
  setup.output_fd = output_fd_;
  setup.give_back = give_back_;
  termios raw{};
  if (input_is_tty_ && ::tcgetattr(input_fd_, &setup.saved) == 0) {
    raw = setup.saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    setup.tty_fd = input_fd_;
    setup.raw = raw;
  }
  // The handlers before the mode: a signal from now on finds the give-back
  // ready.
  restore_installed_ = InstallTerminalRestore(setup);
  if (setup.tty_fd >= 0) {
    termios got{};
    // tcsetattr reports success when any part of the change took, so the
    // mode is read back.
    if (::tcsetattr(input_fd_, TCSANOW, &raw) == 0 && ::tcgetattr(input_fd_, &got) == 0 && RawModeTook(raw, got)) {
      mode_ = InputMode::Raw;
    } else {
      ::tcsetattr(input_fd_, TCSANOW, &setup.saved);
      if (restore_installed_) ForgetRawMode();
    }
  }

  // Keys typed before raw mode took went through the shell's line mode,
  // whose ICRNL made Enter's CR a NL in the input queue: give them back as
  // they were typed. Bytes waiting before the query goes out are keys, never
  // its answer.
  TerminalStart start;
  QuerySink sink(keys, start);
  if (mode_ == InputMode::Raw) {
    std::string typed_before = ReadPending();
    if ((setup.saved.c_iflag & ICRNL) != 0) std::replace(typed_before.begin(), typed_before.end(), '\n', '\r');
    decoder.Feed(typed_before, NowMs(), sink);
  }
  if (mode_ == InputMode::Raw && output_is_tty_) {
    std::string out(start_bytes);
    out += questions;
    out += kCursorQuery;
    Query(out, query_timeout_ms, decoder, sink, start);
    return start;
  }
  Write(start_bytes);
  return start;
}

std::string Terminal::ReadPending() {
  std::string bytes;
  for (;;) {
    pollfd p{input_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
      break;
    }
    char buf[1024];
    const ssize_t n = ::read(input_fd_, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The recipe: raw mode is on, so the answer is not echoed; the query goes
// out with the fence in one write; then wait for the fence or the deadline.
// The decoder's clock stands still meanwhile: an answer split by a slow link
// must not be cut at the Esc timeout into keys. Keys typed in the wait are
// decoded as one burst, as they would have been read after it.
void Terminal::Query(std::string_view out, int query_timeout_ms, KeyDecoder& decoder, KeyDecoder::Sink& sink,
                     const TerminalStart& found) {
  const KeyDecoder::Millis frozen = NowMs();
  decoder.ExpectCursorReport(true, sink);
  if (restore_installed_) ExpectStartReply(true);
  Write(out);

  auto deadline = Clock::now() + std::chrono::milliseconds(query_timeout_ms);
  bool extended = false;
  while (!found.answered) {
    int wait_ms = RemainingMs(deadline);
    if (wait_ms == 0) {
      // An answer cut off by a slow link is still coming: give it one more
      // period rather than hand half a reply to the key decoder.
      if (!decoder.Deadline() || extended) {
        break;
      }
      extended = true;
      deadline = Clock::now() + std::chrono::milliseconds(query_timeout_ms);
      wait_ms = query_timeout_ms;
    }
    const timespec wait{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1'000'000};
    short input_events = 0;
    if (PollOnce(&wait, nullptr, input_events) <= 0 || input_events == 0) {
      continue;  // EINTR, the deadline (looked at above), or only output went
    }
    char buf[256];
    const ssize_t n = ::read(input_fd_, buf, sizeof buf);
    if (n > 0) {
      decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)), frozen, sink);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // hung up: WaitForInput reports the end
    }
  }
  if (restore_installed_) ExpectStartReply(false);
  // No fence: the last report that came is the answer, and an unfinished
  // sequence stays held in the decoder, to be settled as input goes on.
  decoder.ExpectCursorReport(false, sink);
}

TerminalSize Terminal::Size() const {
  for (int fd : {output_fd_, input_fd_}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      return {ws.ws_row, ws.ws_col};
    }
  }
  return {};
}

void Terminal::Write(std::string_view bytes) {
  std::lock_guard lock(output_mutex_);
  if (output_lost_.load() || bytes.empty()) {
    return;
  }
  if (backlog_.size() - backlog_sent_ + bytes.size() > kBacklogMax) {
    // Whole writes are dropped, never parts, so the terminal sees no cut
    // sequence; the repaint that follows makes the screen whole again.
    repaint_.store(true);
    return;
  }
  backlog_.append(bytes);
  DrainLocked();
}

void Terminal::DrainOutput() {
  std::lock_guard lock(output_mutex_);
  DrainLocked();
}

void Terminal::DrainLocked() {
  while (backlog_sent_ < backlog_.size() && !output_lost_.load()) {
    // Once the terminal has been given back (or handed to a stopped job) no
    // frame may follow the give-back; a resume repaints the screen anyway.
    if (restore_installed_ && !BeginTerminalWrite()) {
      break;
    }
    const ssize_t n = ::write(output_fd_, backlog_.data() + backlog_sent_, backlog_.size() - backlog_sent_);
    const int error = errno;
    if (restore_installed_) EndTerminalWrite();
    if (n > 0) {
      backlog_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && error == EINTR) {
      continue;
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      // The terminal takes no more now: the input thread's poll() hands the
      // rest on when it does; one already waiting without watching the
      // output is woken to watch it.
      if (!output_pending_.exchange(true)) WakeInputWait();
      return;
    }
    output_lost_.store(true);  // EIO: hung up; EPIPE: the reader left
  }
  backlog_.clear();
  backlog_sent_ = 0;
  output_pending_.store(false);
}

void Terminal::FinishOutput() {
  std::unique_lock lock(output_mutex_);
  auto last_progress = Clock::now();
  for (;;) {
    const std::size_t before = backlog_.size() - backlog_sent_;
    DrainLocked();
    const std::size_t after = backlog_.size() - backlog_sent_;
    if (!output_pending_.load()) {
      return;
    }
    const auto now = Clock::now();
    if (after < before) {
      last_progress = now;
    }
    const auto waited = now - last_progress;
    if (waited >= kEndOutputPatience) {
      return;  // stopped output, or a reader that stopped reading
    }
    lock.unlock();
    pollfd p{output_fd_, POLLOUT, 0};
    // EINTR (a resize, a continue) only means another round.
    ::poll(&p, 1, RemainingMs(now + (kEndOutputPatience - waited)));
    lock.lock();
  }
}

int Terminal::PollOnce(const timespec* timeout, const sigset_t* mask, short& input_events) {
  input_events = 0;
  const bool pending = output_pending_.load();
  const bool shared = output_fd_ == input_fd_;
  pollfd fds[2] = {{input_fd_, static_cast<short>(POLLIN | (pending && shared ? POLLOUT : 0)), 0},
                   {output_fd_, POLLOUT, 0}};
  const int r = ::ppoll(fds, pending && !shared ? 2 : 1, timeout, mask);
  if (r <= 0) {
    return r;
  }
  const short output_events = pending && !shared ? fds[1].revents : static_cast<short>(fds[0].revents & POLLOUT);
  if (pending && (output_events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    DrainOutput();
  }
  input_events = static_cast<short>(fds[0].revents & ~POLLOUT);
  return r;
}

bool Terminal::ReadReady(std::string& bytes) {
  pollfd p{input_fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return false;
  }
  char buf[4096];
  const ssize_t n = ::read(input_fd_, buf, sizeof buf);
  if (n > 0) {
    bytes.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    input_ended_ = true;
  }
  return false;
}

ReadResult Terminal::WaitForInput(std::optional<int> timeout_ms, std::string& bytes) {
  const InputWaitScope wait_scope;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms.value_or(0));
  for (;;) {
    // Right after a notice, keys already typed go first: a storm of resizes
    // or continues must not keep them out.
    if (after_notice_) {
      after_notice_ = false;
      if (!input_ended_ && ReadReady(bytes)) {
        return ReadResult::Bytes;
      }
    }
    if (TakeResizeNotice()) {
      after_notice_ = true;
      return ReadResult::Resized;
    }
    if (TakeResumeNotice()) {
      after_notice_ = true;
      // The line modes and the modes the screen needs again, before the
      // repaint.
      ReassertRawMode();
      Write(reenter_);
      return ReadResult::Resumed;
    }
    if (wake_requested_.exchange(false)) {
      return ReadResult::Woken;
    }
    if (input_ended_) {
      return ReadResult::Ended;
    }

    timespec wait{};
    if (timeout_ms) {
      const int ms = RemainingMs(deadline);
      wait = {ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    }
    short input_events = 0;
    const int r = PollOnce(timeout_ms ? &wait : nullptr, wait_scope.WaitMask(), input_events);
    if (r < 0) {
      if (errno == EINTR) {
        continue;  // a notice, a wake, or a signal meant for the program thread
      }
      input_ended_ = true;
      continue;
    }
    if (r == 0) {
      return ReadResult::Timeout;
    }
    if (input_events & POLLNVAL) {
      input_ended_ = true;
      continue;
    }
    if (input_events & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(input_fd_, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        return ReadResult::Bytes;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      // 0: end of file; EIO: the terminal hung up.
      input_ended_ = true;
    }
  }
}

void Terminal::Wake() {
  wake_requested_.store(true);
  WakeInputWait();
}

void Terminal::SetRestoreCursor(ScreenPos position) { mkd::SetRestoreCursor(position); }

void Terminal::Restore() {
  if (!restore_installed_) {
    return;
  }
  // The last frame before the give-back, as far as the terminal takes it.
  FinishOutput();
  std::lock_guard lock(output_mutex_);
  RestoreTerminal();
}

}  // namespace mkd
