#include "terminal_restore.h"

#include "speaker_kernel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace mkd {
namespace {

// Who has the terminal. Moves: Inactive -> Owned at install; Owned <->
// Suspended by a stop and the continue after it; Owned -> Restored by the
// orderly end or an ending signal. Whoever wins the move out of Owned writes
// the give-back, so it is written once even when a signal races the end.
enum OwnerState : int { kInactive, kOwned, kSuspended, kRestored };

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kOtherSignals[] = {SIGTSTP, SIGCONT, SIGWINCH, SIGPIPE};
constexpr std::size_t kHandledCount = std::size(kEndSignals) + std::size(kOtherSignals);

std::atomic<int> g_state{kInactive};
static_assert(std::atomic<int>::is_always_lock_free);

// Written before the handlers are installed, read-only while they are.
int g_output_fd = -1;
int g_tty_fd = -1;
int g_wake_fd = -1;
termios g_saved{};
termios g_raw{};
char g_give_back[kRestoreBytesMax];
std::size_t g_give_back_length = 0;
char g_reenter[kRestoreBytesMax];
std::size_t g_reenter_length = 0;
struct sigaction g_previous[kHandledCount];
int g_previous_signal[kHandledCount];

// row << 16 | column; 0 while no position is known.
std::atomic<std::uint32_t> g_cursor{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_resumed{false};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// write() until done. A terminal that hung up (EIO) or a reader that left
// (EPIPE) ends it: the bytes have nowhere to go.
void WriteAll(int fd, const char* bytes, std::size_t length) {
  if (fd < 0) {
    return;
  }
  int stalls = 0;
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls <= 10) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return;
  }
}

std::size_t AppendDecimal(char* out, unsigned value) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = digits[n - 1 - i];
  }
  return n;
}

// The cursor placement and the give-back bytes, then the saved mode. From a
// signal handler the bytes start with CAN, which makes a terminal drop an
// escape sequence the interrupted output may have left half written (ECMA-48;
// xterm, libvterm and the Linux console honour it, and it shows nothing).
void GiveBack(bool from_signal) {
  char buf[1 + 32 + kRestoreBytesMax];
  std::size_t n = 0;
  if (from_signal) {
    buf[n++] = '\x18';
  }
  const std::uint32_t cursor = g_cursor.load();
  if (cursor != 0) {
    buf[n++] = '\x1b';
    buf[n++] = '[';
    n += AppendDecimal(buf + n, cursor >> 16);
    buf[n++] = ';';
    n += AppendDecimal(buf + n, cursor & 0xFFFF);
    buf[n++] = 'H';
  }
  std::memcpy(buf + n, g_give_back, g_give_back_length);
  n += g_give_back_length;
  WriteAll(g_output_fd, buf, n);
  // TCSANOW, not TCSADRAIN: a terminal that stopped reading must not hold
  // the end up. Output already queued was processed when it was written.
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  }
}

void WakeInputWait() {
  if (g_wake_fd >= 0) {
    const char byte = 's';
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &byte, 1);
  }
}

void SetDisposition(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void Unblock(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals: give the terminal
// back, then end as the default action would (exit status and core dump as
// the parent expects). A fault signal returns to the faulting instruction,
// which then meets the default action.
void OnEndSignal(int signal_number) {
  const int saved_errno = errno;
  // The console tone and the PC speaker sound until told otherwise, also
  // after the process has gone.
  SilenceKernelTones();
  int expected = kOwned;
  if (g_state.compare_exchange_strong(expected, kRestored)) {
    GiveBack(true);
  }
  SetDisposition(signal_number, SIG_DFL, 0);
  Unblock(signal_number);
  ::raise(signal_number);
  errno = saved_errno;
}

void OnStop(int) {
  const int saved_errno = errno;
  SilenceKernelTones();
  int expected = kOwned;
  if (g_state.compare_exchange_strong(expected, kSuspended)) {
    GiveBack(true);
  }
  // Stop by the default action; the SIGCONT handler takes over on resume.
  SetDisposition(SIGTSTP, SIG_DFL, 0);
  Unblock(SIGTSTP);
  ::raise(SIGTSTP);
  SetDisposition(SIGTSTP, OnStop, SA_RESTART);
  errno = saved_errno;
}

// Also after SIGSTOP, which cannot be caught: the shell may have put its own
// mode on the terminal and printed over the screen meanwhile.
void OnContinue(int) {
  const int saved_errno = errno;
  int expected = kSuspended;
  if (g_state.compare_exchange_strong(expected, kOwned) || expected == kOwned) {
    if (g_tty_fd >= 0) {
      ::tcsetattr(g_tty_fd, TCSANOW, &g_raw);
    }
    WriteAll(g_output_fd, g_reenter, g_reenter_length);
    g_resumed.store(true);
    WakeInputWait();
  }
  errno = saved_errno;
}

void OnResize(int) {
  const int saved_errno = errno;
  g_resized.store(true);
  WakeInputWait();
  errno = saved_errno;
}

// Caught rather than ignored: an ignored signal stays ignored across exec,
// a caught one does not. Writes to a vanished reader then fail with EPIPE.
void OnBrokenPipe(int) {}

void Install(std::size_t slot, int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  g_previous_signal[slot] = signal_number;
  ::sigaction(signal_number, &action, &g_previous[slot]);
}

std::size_t CopyBytes(std::string_view from, char* to) {
  const std::size_t n = std::min(from.size(), kRestoreBytesMax);
  std::memcpy(to, from.data(), n);
  return n;
}

}  // namespace

bool InstallTerminalRestore(const TerminalRestoreSetup& setup) {
  int expected = kInactive;
  if (g_state.load() != kInactive) {
    return false;
  }
  g_output_fd = setup.output_fd;
  g_tty_fd = setup.tty_fd;
  g_wake_fd = setup.wake_fd;
  g_saved = setup.saved;
  g_raw = setup.raw;
  g_give_back_length = CopyBytes(setup.give_back, g_give_back);
  g_reenter_length = CopyBytes(setup.reenter, g_reenter);
  g_cursor.store(0);
  g_resized.store(false);
  g_resumed.store(false);
  if (!g_state.compare_exchange_strong(expected, kOwned)) {
    return false;
  }

  std::size_t slot = 0;
  for (int s : kEndSignals) {
    Install(slot++, s, OnEndSignal, 0);
  }
  Install(slot++, SIGTSTP, OnStop, SA_RESTART);
  Install(slot++, SIGCONT, OnContinue, SA_RESTART);
  Install(slot++, SIGWINCH, OnResize, SA_RESTART);
  Install(slot++, SIGPIPE, OnBrokenPipe, SA_RESTART);
  return true;
}

void UninstallTerminalRestore() {
  if (g_state.load() == kInactive) {
    return;
  }
  RestoreTerminal();
  for (std::size_t slot = 0; slot < kHandledCount; ++slot) {
    ::sigaction(g_previous_signal[slot], &g_previous[slot], nullptr);
  }
  g_wake_fd = -1;
  g_state.store(kInactive);
}

void SetRestoreCursor(ScreenPos position) {
  const auto row = static_cast<std::uint32_t>(std::clamp(position.row, 1, 0xFFFF));
  const auto column = static_cast<std::uint32_t>(std::clamp(position.column, 1, 0xFFFF));
  g_cursor.store(row << 16 | column);
}

void RestoreTerminal() {
  int expected = kOwned;
  if (g_state.compare_exchange_strong(expected, kRestored)) {
    GiveBack(false);
    return;
  }
  // Stopped elsewhere and given back already: only the state moves on.
  expected = kSuspended;
  g_state.compare_exchange_strong(expected, kRestored);
}

bool TakeResizeNotice() { return g_resized.exchange(false); }
bool TakeResumeNotice() { return g_resumed.exchange(false); }

}  // namespace mkd
