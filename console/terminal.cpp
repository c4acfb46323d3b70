#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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

}  // namespace

int CursorQueryTimeoutMs(std::string_view ssh_connection, std::string_view ssh_tty) {
  return ssh_connection.empty() && ssh_tty.empty() ? 200 : 1000;
}

Terminal::Terminal(int input_fd, int output_fd)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      input_is_tty_(::isatty(input_fd) == 1),
      output_is_tty_(::isatty(output_fd) == 1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_fd_ = fds[0];
    wake_write_fd_ = fds[1];
  }
}

Terminal::~Terminal() {
  if (restore_installed_) {
    UninstallTerminalRestore();
  }
  if (wake_read_fd_ >= 0) {
    ::close(wake_read_fd_);
  }
  if (wake_write_fd_ >= 0) {
    ::close(wake_write_fd_);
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

  TerminalRestoreSetup setup;
  setup.output_fd = output_fd_;
  setup.wake_fd = wake_write_fd_;
  setup.give_back = give_back_;
  setup.reenter = reenter_;
  if (input_is_tty_ && ::tcgetattr(input_fd_, &setup.saved) == 0) {
    termios raw = setup.saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    termios got{};
    // tcsetattr reports success when any part of the change took, so the
    // mode is read back.
    if (::tcsetattr(input_fd_, TCSANOW, &raw) == 0 && ::tcgetattr(input_fd_, &got) == 0 && RawModeTook(raw, got)) {
      mode_ = InputMode::Raw;
      setup.tty_fd = input_fd_;
      setup.raw = raw;
    } else {
      ::tcsetattr(input_fd_, TCSANOW, &setup.saved);
    }
  }
  restore_installed_ = InstallTerminalRestore(setup);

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
    pollfd p{input_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r <= 0) {
      continue;  // EINTR, or the deadline: looked at above
    }
    char buf[256];
    const ssize_t n = ::read(input_fd_, buf, sizeof buf);
    if (n > 0) {
      decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)), frozen, sink);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;  // hung up: WaitForInput reports the end
    }
  }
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
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !output_lost_.load()) {
    const ssize_t n = ::write(output_fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone set O_NONBLOCK on the shared open file: wait until it drains.
      pollfd w{output_fd_, POLLOUT, 0};
      if (::poll(&w, 1, -1) >= 0 && (w.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
        continue;
      }
    }
    output_lost_.store(true);
  }
}

ReadResult Terminal::WaitForInput(std::optional<int> timeout_ms, std::string& bytes) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms.value_or(0));
  for (;;) {
    if (TakeResizeNotice()) {
      return ReadResult::Resized;
    }
    if (TakeResumeNotice()) {
      return ReadResult::Resumed;
    }
    if (wake_requested_.exchange(false)) {
      return ReadResult::Woken;
    }
    if (input_ended_) {
      return ReadResult::Ended;
    }

    pollfd fds[2] = {{input_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
    const int wait_ms = timeout_ms ? RemainingMs(deadline) : -1;
    const int r = ::poll(fds, wake_read_fd_ >= 0 ? 2 : 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      input_ended_ = true;
      continue;
    }
    if (r == 0) {
      return ReadResult::Timeout;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_read_fd_, drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLNVAL) {
      input_ended_ = true;
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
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
  if (wake_write_fd_ >= 0) {
    const char byte = 'w';
    [[maybe_unused]] const ssize_t n = ::write(wake_write_fd_, &byte, 1);
  }
}

void Terminal::SetRestoreCursor(ScreenPos position) { mkd::SetRestoreCursor(position); }

void Terminal::Restore() {
  if (restore_installed_) {
    RestoreTerminal();
  }
}

}  // namespace mkd
