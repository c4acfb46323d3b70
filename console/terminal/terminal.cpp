#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "terminal/terminal_restore.h"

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
// Taken bytes are let go from the front of the backlog once there are this
// many and they are most of it (a slow terminal never empties it).
constexpr std::size_t kBacklogSentMax = std::size_t{64} << 10;
// How long the orderly end lets the output still waiting go before the
// give-back takes its place.
constexpr auto kEndOutputPatience = std::chrono::milliseconds(1000);
// How long the give-back that took the stale frames' place may wait for a
// terminal that takes nothing more.
constexpr auto kEndGiveBackPatience = std::chrono::milliseconds(750);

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

// The name a terminal descriptor was opened by (/dev/tty for the
// controlling terminal), to open it again by; empty for no terminal.
std::string NameToReopenBy(int fd) {
  if (::isatty(fd) != 1) {
    return {};
  }
  char name[kTerminalPathMax];
  return ::ttyname_r(fd, name, sizeof name) == 0 ? std::string(name) : std::string("/dev/tty");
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

// One read of what `fd` holds, appended to `bytes`: Again when the read was
// interrupted or found nothing after all, Ended at the end of the input (0)
// or a failure (EIO: the terminal hung up).
enum class ReadStep : std::uint8_t { Bytes, Again, Ended };
ReadStep ReadAppending(int fd, std::string& bytes) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    bytes.append(buf, static_cast<std::size_t>(n));
    return ReadStep::Bytes;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStep::Again;
  return ReadStep::Ended;
}

}  // namespace

TerminalDevice OpenProcessTerminal(std::string_view term) {
  // A terminal that cannot place the cursor cannot show the screen.
  if (term == "dumb") {
    return {-1, "this terminal cannot place the cursor (TERM=dumb); run it in a full-screen terminal"};
  }
  const int fd = OpenPrivate("/dev/tty");
  if (fd >= 0 && ::isatty(fd) == 1) {
    return {fd, ""};
  }
  const int tty_error = fd >= 0 ? ENOTTY : errno;
  // A /dev/tty that opens but is no terminal (another device bound over it)
  // is not where the screen goes: its reads would never wait, its writes
  // would vanish.
  if (fd >= 0) ::close(fd);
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
    : input_fd_(tty_fd),
      output_fd_(tty_fd),
      input_identity_(IdentityOf(tty_fd)),
      output_identity_(input_identity_),
      reopen_path_(NameToReopenBy(tty_fd)),
      input_is_tty_(::isatty(tty_fd) == 1),
      output_is_tty_(input_is_tty_) {}

Terminal::Terminal(int input_fd, int output_fd)
    : input_fd_(PrivateDuplicate(input_fd)),
      output_fd_(output_fd == input_fd ? input_fd_.load() : PrivateDuplicate(output_fd)),
      input_identity_(IdentityOf(input_fd_)),
      output_identity_(IdentityOf(output_fd_)),
      reopen_path_(NameToReopenBy(::isatty(input_fd_) == 1 ? input_fd_.load() : output_fd_.load())),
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
  setup.output_identity = output_identity_;
  setup.tty_identity = input_identity_;
  setup.reopen_path = reopen_path_;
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
  // SIGWINCH goes only to the foreground group of a controlling terminal: on
  // any other (after setsid, a terminal on stdin and stdout only) the input
  // wait looks at the size itself. tcgetpgrp fails (ENOTTY) on a terminal
  // that is not this process's controlling one.
  const int size_fd = output_is_tty_ ? output_fd_ : input_fd_;
  if ((input_is_tty_ || output_is_tty_) && ::tcgetpgrp(size_fd) < 0) {
    watch_size_ = true;
    watched_size_ = Size();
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
    if (ReadAppending(input_fd_, bytes) != ReadStep::Bytes) {
      break;
    }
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
  decoder.AwaitFence(frozen, sink);
  if (restore_installed_) ExpectStartReply(true);
  Write(out);

  auto deadline = Clock::now() + std::chrono::milliseconds(query_timeout_ms);
  bool extended = false;
  std::string answer;
  while (!found.answered) {
    int wait_ms = RemainingMs(deadline);
    if (wait_ms == 0) {
      // An answer cut off by a slow link is still coming: give it one more
      // period rather than hand half a reply to the key decoder.
      if (!decoder.Holding() || extended) {
        break;
      }
      extended = true;
      deadline = Clock::now() + std::chrono::milliseconds(query_timeout_ms);
      wait_ms = query_timeout_ms;
    }
    const timespec wait{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1'000'000};
    short input_events = 0;
    if (PollOnce(CheckedInput(), &wait, nullptr, input_events) <= 0 || input_events == 0) {
      continue;  // EINTR, the deadline (looked at above), or only output went
    }
    answer.clear();
    const ReadStep step = ReadAppending(input_fd_, answer);
    if (step == ReadStep::Ended) break;  // hung up: WaitForInput reports the end
    if (step == ReadStep::Bytes) decoder.Feed(answer, frozen, sink);
  }
  if (restore_installed_) ExpectStartReply(false);
  // No fence: the last report that came is the answer, and an unfinished
  // sequence stays held in the decoder: the rest of a reply that comes
  // later is taken as the reply's, never typed.
  decoder.ExpectCursorReport(false, sink);
}

TerminalSize Terminal::Size() const {
  for (int fd : {CheckedOutput(), CheckedInput()}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      return {ws.ws_row, ws.ws_col};
    }
  }
  return {};
}

void OutputScan::Step(std::uint8_t byte) {
  constexpr std::uint8_t kEsc = 0x1B;
  switch (state_) {
    case State::Ground: break;
    case State::Utf8:
      if ((byte & 0xC0) == 0x80) {
        if (--left_ == 0) state_ = State::Ground;
        return;
      }
      break;  // a cut character: this byte begins afresh
    case State::Escape:
      state_ = byte == '[' ? State::Csi : byte == 'P' ? State::String : byte == ']' ? State::OscIntro : State::Ground;
      return;
    case State::Csi:
      if (byte >= 0x40 && byte <= 0x7E) state_ = State::Ground;
      return;
    case State::String:
      if (byte == kEsc) state_ = State::StringEscape;
      if (byte == 0x07) state_ = State::Ground;
      return;
    case State::StringEscape:
      if (byte == '\\') {
        state_ = State::Ground;
        return;
      }
      break;
    case State::OscIntro:
      // ESC ] P and seven hex digits sets a Linux console colour; ESC ] R
      // resets them.
      state_ = byte == 'P' ? State::Palette : State::Ground;
      left_ = 7;
      return;
    case State::Palette:
      if (--left_ == 0) state_ = State::Ground;
      return;
  }
  state_ = State::Ground;
  if (byte == kEsc) {
    state_ = State::Escape;
  } else if (byte >= 0xC0) {
    state_ = State::Utf8;
    left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
  }
}

void Terminal::Write(std::string_view bytes) {
  std::lock_guard lock(output_mutex_);
  Append(bytes, true);
}

void Terminal::WriteFrame(std::string_view bytes, bool whole) {
  std::lock_guard lock(output_mutex_);
  if (whole && backlog_.size() > backlog_sent_) {
    backlog_.resize(std::max(backlog_kept_, NextBoundaryLocked()));
  }
  // A whole frame that went into the backlog paints over every drop.
  if (Append(bytes, false) && whole) unpainted_drop_ = false;
}

bool Terminal::Append(std::string_view bytes, bool kept) {
  // Nothing may follow the give-back the end put in the backlog (a bell, a
  // resume's modes).
  if (output_lost_.load() || bytes.empty() || give_back_queued_) {
    return false;
  }
  if (backlog_.size() - backlog_sent_ + bytes.size() > kBacklogMax) {
    // Whole writes are dropped, never parts, so the terminal sees no cut
    // sequence; the repaint that follows makes the screen whole again.
    repaint_.store(true);
    unpainted_drop_ = true;
    return false;
  }
  backlog_.append(bytes);
  if (kept) backlog_kept_ = backlog_.size();
  DrainLocked();
  return true;
}

std::size_t Terminal::NextBoundaryLocked() {
  scan_.Feed(std::string_view(backlog_).substr(backlog_scanned_, backlog_sent_ - backlog_scanned_));
  backlog_scanned_ = backlog_sent_;
  OutputScan probe = scan_;
  std::size_t at = backlog_sent_;
  while (!probe.Between() && at < backlog_.size()) {
    probe.Step(static_cast<std::uint8_t>(backlog_[at++]));
  }
  return at;
}

// Taken bytes go from the front; what the terminal's parser made of them
// is kept in scan_.
void Terminal::ForgetSentLocked() {
  scan_.Feed(std::string_view(backlog_).substr(backlog_scanned_, backlog_sent_ - backlog_scanned_));
  backlog_.erase(0, backlog_sent_);
  backlog_kept_ -= std::min(backlog_kept_, backlog_sent_);
  backlog_sent_ = 0;
  backlog_scanned_ = 0;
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
    // A descriptor a module took over is not written to: the terminal is
    // opened again, or the output is lost.
    const int fd = CheckedOutput();
    const ssize_t n = fd >= 0 ? ::write(fd, backlog_.data() + backlog_sent_, backlog_.size() - backlog_sent_) : -1;
    const int error = fd >= 0 ? errno : EBADF;
    if (restore_installed_) EndTerminalWrite();
    if (n > 0) {
      backlog_sent_ += static_cast<std::size_t>(n);
      if (backlog_sent_ >= kBacklogSentMax && backlog_sent_ * 2 >= backlog_.size() && backlog_sent_ < backlog_.size()) {
        ForgetSentLocked();
      }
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
    if (n < 0 && error == EIO) MarkHungUp();
  }
  // Every write is whole: with all of them taken the terminal stands
  // between sequences. Output dropped since the last whole frame went into
  // the backlog is painted now that there is room: the input wait says so.
  if (unpainted_drop_ && backlog_sent_ == backlog_.size()) {
    unpainted_drop_ = false;
    drained_after_drop_.store(true);
    WakeInputWait();
  }
  backlog_.clear();
  backlog_sent_ = 0;
  backlog_kept_ = 0;
  backlog_scanned_ = 0;
  scan_ = OutputScan{};
  output_pending_.store(false);
}

bool Terminal::FinishOutput() {
  std::unique_lock lock(output_mutex_);
  const auto start = Clock::now();
  auto last_progress = start;
  for (;;) {
    const std::size_t before = backlog_.size() - backlog_sent_;
    DrainLocked();
    const std::size_t after = backlog_.size() - backlog_sent_;
    if (!output_pending_.load()) {
      return give_back_queued_;
    }
    const auto now = Clock::now();
    if (after < before) {
      last_progress = now;
    }
    if (now - last_progress >= (give_back_queued_ ? kEndGiveBackPatience : kEndOutputPatience)) {
      return false;  // stopped output, or a reader that stopped reading
    }
    if (!give_back_queued_ && now - start >= kEndOutputPatience) {
      // A terminal that takes output, too slowly to be waited for: what it
      // has not taken is stale now, and the give-back goes in its place,
      // right behind the sequence or character it is in the middle of.
      backlog_.resize(NextBoundaryLocked());
      if (restore_cursor_) {
        backlog_ +=
            "\x1b[" + std::to_string(restore_cursor_->row) + ';' + std::to_string(restore_cursor_->column) + 'H';
      }
      backlog_ += give_back_;
      give_back_queued_ = true;
      last_progress = now;
      continue;
    }
    const auto patience = give_back_queued_ ? kEndGiveBackPatience : kEndOutputPatience;
    const auto until =
        give_back_queued_ ? last_progress + patience : std::min(last_progress + patience, start + patience);
    lock.unlock();
    pollfd p{CheckedOutput(), POLLOUT, 0};
    // EINTR (a resize, a continue) only means another round.
    ::poll(&p, 1, std::max(1, RemainingMs(until)));
    lock.lock();
  }
}

int Terminal::PollOnce(int input, const timespec* timeout, const sigset_t* mask, short& input_events) {
  input_events = 0;
  const bool pending = output_pending_.load();
  const int output = pending ? CheckedOutput() : output_fd_.load();
  const bool shared = output == input;
  pollfd fds[2] = {{input, static_cast<short>(POLLIN | (pending && shared ? POLLOUT : 0)), 0}, {output, POLLOUT, 0}};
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
  const int fd = CheckedInput();
  if (fd < 0) {
    InputGone();
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return false;
  }
  switch (ReadAppending(fd, bytes)) {
    case ReadStep::Bytes: return true;
    case ReadStep::Again: return false;
    case ReadStep::Ended: InputGone(); return false;
  }
  return false;
}

void Terminal::InputGone() {
  input_ended_ = true;
  // In raw mode a terminal's read returns nothing only once it has hung up;
  // EIO says the same (a background read without SIGTTIN ends here too).
  if (input_is_tty_) MarkHungUp();
}

bool Terminal::SizeChanged() {
  if (!watch_size_) {
    return false;
  }
  const TerminalSize now = Size();
  // Unknown (a terminal that hung up): nothing to paint for.
  if (now.rows == 0 || (now.rows == watched_size_.rows && now.columns == watched_size_.columns)) {
    return false;
  }
  watched_size_ = now;
  return true;
}

int Terminal::Checked(std::atomic<int>& fd, const TerminalIdentity& identity) const {
  const int current = fd.load();
  if (current < 0 || StillTheSame(current, identity)) {
    return current;
  }
  std::lock_guard lock(reopen_mutex_);
  const int again = fd.load();
  if (again != current) {
    return again;  // another thread opened it again meanwhile
  }
  const int fresh = identity.terminal ? ReopenTerminal(reopen_path_.c_str(), identity) : -1;
  // Whatever used the stale number moves; the number itself is the module's.
  int expected = current;
  input_fd_.compare_exchange_strong(expected, fresh);
  expected = current;
  output_fd_.compare_exchange_strong(expected, fresh);
  if (restore_installed_) MoveTerminalDescriptor(current, fresh);
  return fresh;
}

void Terminal::MarkHungUp() {
  output_lost_.store(true);
  if (!hung_up_.exchange(true)) WakeInputWait();
}

ReadResult Terminal::WaitForInput(std::optional<int> timeout_ms, std::string& bytes) {
  const InputWaitScope wait_scope;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms.value_or(0));
  for (;;) {
    // A hung-up terminal has nothing more to say; no notice can matter.
    if (hung_up_.load()) {
      return ReadResult::Ended;
    }
    // Right after a notice, keys already typed go first: a storm of resizes
    // or continues must not keep them out.
    if (after_notice_) {
      after_notice_ = false;
      if (!input_ended_ && ReadReady(bytes)) {
        return ReadResult::Bytes;
      }
    }
    if (TakeResizeNotice() || drained_after_drop_.exchange(false) || SizeChanged()) {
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
    const bool bounded = timeout_ms.has_value() || watch_size_;
    if (bounded) {
      int ms = timeout_ms ? RemainingMs(deadline) : kSizeWatchMs;
      if (watch_size_) ms = std::min(ms, kSizeWatchMs);
      wait = {ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    }
    // Unchecked here, so a key costs one fstat on this side, not two: a
    // file put on the number polls ready at once (and the check before the
    // read finds it), a number closed polls POLLNVAL.
    const int input = input_fd_.load();
    if (input < 0) {
      InputGone();  // taken over, and the terminal could not be opened again
      continue;
    }
    short input_events = 0;
    const int r = PollOnce(input, bounded ? &wait : nullptr, wait_scope.WaitMask(), input_events);
    if (r < 0) {
      if (errno == EINTR) {
        continue;  // a notice, a wake, or a signal meant for the program thread
      }
      input_ended_ = true;
      continue;
    }
    if (r == 0) {
      if (timeout_ms && RemainingMs(deadline) == 0) {
        return ReadResult::Timeout;
      }
      continue;  // the size watch's period: look at the size again
    }
    if (input_events & POLLNVAL) {
      // Closed under us: opened again (or -1, and the input ends above).
      if (CheckedInput() == input) input_ended_ = true;
      continue;
    }
    if (input_events & (POLLIN | POLLHUP | POLLERR)) {
      // The poll saw the terminal's file; the number may have been taken
      // over while it waited.
      const int fd = CheckedInput();
      if (fd < 0) {
        InputGone();
        continue;
      }
      switch (ReadAppending(fd, bytes)) {
        case ReadStep::Bytes: return ReadResult::Bytes;
        case ReadStep::Again: continue;
        case ReadStep::Ended: InputGone(); break;
      }
    }
  }
}

void Terminal::Wake() {
  wake_requested_.store(true);
  WakeInputWait();
}

void Terminal::SetRestoreCursor(ScreenPos position) {
  {
    std::lock_guard lock(output_mutex_);
    restore_cursor_ = position;
  }
  mkd::SetRestoreCursor(position);
}

void Terminal::Restore() {
  if (!restore_installed_) {
    return;
  }
  // The last frame before the give-back, as far as the terminal takes it.
  if (FinishOutput()) GiveBackBytesWritten();
  std::lock_guard lock(output_mutex_);
  RestoreTerminal();
}

}  // namespace mkd
