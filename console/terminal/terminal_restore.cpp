#include "terminal/terminal_restore.h"

#include "platform/async_signals.h"
#include "platform/end_silencers.h"
#include "platform/loaded_code.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace mkd {
namespace {

// Who has the terminal. Moves: Inactive -> Owned at install; Owned ->
// GivingBack -> Suspended for a stop, Suspended -> Owned on the continue;
// Owned -> GivingBack -> Restored for the orderly end or an ending signal,
// Suspended -> Restored for an end while stopped. Whoever moves it out of
// Owned writes the give-back, once; anyone else who ends meanwhile waits
// for it (a process that died halfway through would leave the terminal raw).
enum OwnerState : int { kInactive, kOwned, kGivingBack, kSuspended, kRestored };

// Every catchable signal whose default action ends the process, but
// SIGPIPE (a write then fails with EPIPE instead) and the real-time signals,
// which are added at install time (SIGRTMIN is known only at run time).
constexpr int kEndSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGSEGV, SIGBUS,    SIGFPE,
                               SIGILL,  SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                               SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGPWR,  SIGIO,     SIGSTKFLT};
// Room for every signal number: the end signals, the real-time ones, and
// TSTP, CONT, WINCH and PIPE.
constexpr std::size_t kHandledCount = NSIG;

// The threads writing to the terminal (screen output, a mode taken again):
// a give-back waits until none but its own thread is left. More slots than
// threads that write, also with a handler's write nested in a thread's own.
constexpr std::size_t kWriterSlots = 8;

std::atomic<int> g_state{kInactive};
std::atomic<pid_t> g_giver{0};  // the thread writing the give-back
std::atomic<pid_t> g_writers[kWriterSlots];
std::atomic<pid_t> g_waiter{0};  // the thread in the input wait
std::atomic<bool> g_raw_valid{false};
// Continues taken by the SIGCONT handler, counted: a stop that a continue
// followed while its handler was still giving the terminal back does not
// happen.
std::atomic<unsigned> g_continues{0};
// The start-up query went out and its last answer has not come yet.
std::atomic<bool> g_reply_due{false};
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Written before the handlers are installed, read-only while they are.
pid_t g_owner_pid = 0;
// Atomic: a descriptor found replaced is opened again, from any thread or
// handler, and the new one stored.
std::atomic<int> g_output_fd{-1};
std::atomic<int> g_tty_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
TerminalIdentity g_output_identity{};
TerminalIdentity g_tty_identity{};
char g_reopen_path[kTerminalPathMax] = {};
termios g_saved{};
termios g_raw{};
char g_give_back[kRestoreBytesMax];
std::size_t g_give_back_length = 0;
struct Slot {
  int signal_number = 0;
  bool installed = false;
  bool ignored_at_start = false;
  struct sigaction previous {};
};
Slot g_slots[kHandledCount];
stack_t g_previous_alt_stack{};
bool g_alt_stack_set = false;
alignas(16) char g_alt_stack[64 * 1024];

// row << 16 | column; 0 while no position is known.
std::atomic<std::uint32_t> g_cursor{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_resumed{false};
// The orderly end wrote the cursor placement and the give-back bytes behind
// its last output itself: its give-back puts back only the line modes.
std::atomic<bool> g_bytes_given{false};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void PauseBriefly() {
  timespec t{0, 200'000};
  ::nanosleep(&t, nullptr);
}

// write() until done, waiting at most `bound_ms` in all for a terminal that
// takes nothing (stopped output, or a reader that stopped reading). A
// terminal that hung up (EIO) or a reader that left (EPIPE) ends it.
void WriteBounded(int fd, const char* bytes, std::size_t length, int bound_ms) {
  if (fd < 0) {
    return;
  }
  const std::int64_t deadline = NowMs() + bound_ms;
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) {
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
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

// One of the descriptors above, if it is no longer the terminal (a module
// closed it and its own file took the number, or put /dev/null over it):
// the terminal opened again, or -1 when it cannot be; everything that used
// the stale number moves with it. Never a write to the wrong file.
void Recheck(std::atomic<int>& slot, const TerminalIdentity& identity) {
  const int stale = slot.load();
  if (stale < 0 || StillTheSame(stale, identity)) {
    return;
  }
  const int fresh = identity.terminal ? ReopenTerminal(g_reopen_path, identity) : -1;
  int expected = stale;
  if (!slot.compare_exchange_strong(expected, fresh)) {
    if (fresh >= 0) ::close(fresh);  // another thread or handler was first
    return;
  }
  expected = stale;
  if (&slot != &g_tty_fd) g_tty_fd.compare_exchange_strong(expected, fresh);
  expected = stale;
  if (&slot != &g_output_fd) g_output_fd.compare_exchange_strong(expected, fresh);
}

void RecheckDescriptors() {
  Recheck(g_tty_fd, g_tty_identity);
  Recheck(g_output_fd, g_output_identity);
}

bool InForeground() {
  RecheckDescriptors();
  if (g_tty_fd < 0) {
    return true;
  }
  // Not our controlling terminal (-1): no job control, so no SIGTTOU either.
  const pid_t foreground = ::tcgetpgrp(g_tty_fd);
  return foreground < 0 || foreground == ::getpgrp();
}

// The start-up query's answers still on their way, read and dropped while
// the line modes are still raw (nothing echoes), up to the end of the DA1
// reply (CSI ? digits and semicolons c) or the bound: otherwise they would
// arrive in the shell's line after the end.
void DropDueReply() {
  if (!g_reply_due.load() || g_tty_fd < 0) {
    return;
  }
  const std::int64_t deadline = NowMs() + kGiveBackBoundMs;
  int matched = 0;  // of ESC [ ?, then in the parameters
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) {
      return;
    }
    pollfd p{g_tty_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (p.revents & POLLIN) == 0) {
      return;
    }
    char buf[256];
    const ssize_t n = ::read(g_tty_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\x1b') {
        matched = 1;
      } else if ((matched == 1 && c == '[') || (matched == 2 && c == '?')) {
        ++matched;
      } else if (matched == 3 && c == 'c') {
        g_reply_due.store(false);
        return;
      } else if (matched != 3 || ((c < '0' || c > '9') && c != ';')) {
        matched = 0;
      }
    }
  }
}

// The saved mode first, so that nothing the terminal does with the bytes can
// keep it raw; then the cursor placement and the give-back bytes, never
// waiting long for a terminal that does not take them. From a signal handler
// the bytes start with CAN, which makes a terminal drop an escape sequence
// the interrupted output may have left half written (ECMA-48; xterm,
// libvterm and the Linux console honour it, and it shows nothing).
//
// A job in the background touches nothing: the terminal's modes and screen
// are the foreground's (the shell took them back when the job stopped), and
// a change of them would stop the job by SIGTTOU instead of ending it.
void GiveBack(bool from_signal) {
  RecheckDescriptors();
  if (!InForeground()) {
    return;
  }
  DropDueReply();
  // TCSANOW, not TCSADRAIN: a terminal that stopped reading must not hold
  // the end up. Output already queued was processed when it was written.
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  }
  if (!from_signal && g_bytes_given.load()) {
    return;
  }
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
  WriteBounded(g_output_fd, buf, n, kGiveBackBoundMs);
}

// A slot of g_writers for this thread, or false when all are taken.
bool ClaimWriterSlot(pid_t self) {
  for (auto& slot : g_writers) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, self)) return true;
  }
  return false;
}

void ReleaseWriterSlot(pid_t self) {
  for (auto& slot : g_writers) {
    pid_t expected = self;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

bool OtherWriter(pid_t self) {
  for (const auto& slot : g_writers) {
    const pid_t w = slot.load();
    if (w != 0 && w != self) return true;
  }
  return false;
}

// A write under way on another thread ends within one non-blocking write()
// or one tcsetattr(); one on this thread was interrupted and has ended
// already.
void WaitForOtherWriter() {
  const pid_t self = ThisThread();
  const std::int64_t deadline = NowMs() + 50;
  while (OtherWriter(self) && NowMs() < deadline) {
    PauseBriefly();
  }
}

// Raw mode set again, outside the give-back, by a writer that found the
// terminal owned: should a give-back have begun meanwhile anyway (a writer
// held up past the give-back's patience), the saved mode goes back on top.
void SetRawAsWriter() {
  ::tcsetattr(g_tty_fd, TCSANOW, &g_raw);
  if (g_state.load() != kOwned && InForeground()) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  }
}

// Out of Owned into GivingBack, the give-back, then `after`. False when the
// terminal was not owned.
bool GiveBackFromOwned(bool from_signal, OwnerState after) {
  int expected = kOwned;
  if (!g_state.compare_exchange_strong(expected, kGivingBack)) {
    return false;
  }
  g_giver.store(ThisThread());
  WaitForOtherWriter();
  GiveBack(from_signal);
  g_giver.store(0);
  g_state.store(after);
  return true;
}

// Someone else is giving the terminal back: this one puts the line modes
// back too (harmless twice) and waits, bounded, until the bytes are out.
// A give-back of this very thread that a crash signal interrupted is done
// again here, since the interrupted one never resumes.
bool AwaitOtherGiveBack() {
  if (g_giver.load() == ThisThread()) {
    GiveBack(true);
    g_giver.store(0);
    g_state.store(kRestored);
    return true;
  }
  RecheckDescriptors();
  if (g_tty_fd >= 0 && InForeground()) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  }
  const std::int64_t deadline = NowMs() + (2 * std::int64_t{kGiveBackBoundMs}) + 100;
  while (g_state.load() == kGivingBack && NowMs() < deadline) {
    PauseBriefly();
  }
  return g_state.load() != kGivingBack;
}

// The end's move: from Owned (giving back), from Suspended (given back
// already), or after someone else's give-back.
void EndOwnership(bool from_signal) {
  for (;;) {
    switch (g_state.load()) {
      case kOwned:
        if (GiveBackFromOwned(from_signal, kRestored)) return;
        continue;
      case kSuspended: {
        int expected = kSuspended;
        if (g_state.compare_exchange_strong(expected, kRestored)) return;
        continue;
      }
      case kGivingBack:
        if (!AwaitOtherGiveBack()) return;
        continue;
      default: return;
    }
  }
}

// After a stop: the continue, or a stop the kernel discarded (an orphaned
// process group). Not from the background, where taking the mode would stop
// the job again with SIGTTOU; the `fg` that follows continues it again.
// Also after SIGSTOP, which cannot be caught (state Owned): the shell may
// have put its own mode on the terminal and printed over the screen
// meanwhile. The input wait writes the re-entry bytes and the program
// repaints.
//
// It sets the mode as a writer: a give-back that begins meanwhile on another
// thread waits for it, so raw mode never lands after the saved one.
void TakeTerminalBack() {
  if (!InForeground()) {
    return;
  }
  const pid_t self = ThisThread();
  if (!ClaimWriterSlot(self)) {
    return;
  }
  int expected = kSuspended;
  if (!g_state.compare_exchange_strong(expected, kOwned)) {
    // A continue without a stop of ours. One whose notice is still waiting
    // has set the mode and woken the input wait already: a storm of them
    // costs one load each, and the program thread gets on with its work.
    if (expected != kOwned || g_resumed.load()) {
      ReleaseWriterSlot(self);
      return;
    }
  }
  if (g_tty_fd >= 0 && g_raw_valid.load()) {
    SetRawAsWriter();
  }
  ReleaseWriterSlot(self);
  AllowTonesAgain();
  g_resumed.store(true);
  WakeInputWait();
}

// Every handled signal, and SIGTTOU: a handler's change of the modes never
// stops the process (it is made only in the foreground).
void FillHandled(sigset_t* set) {
  sigemptyset(set);
  FillAsyncSignals(set);
  for (int s : kEndSignals) sigaddset(set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
  sigaddset(set, SIGPIPE);
  sigaddset(set, SIGTTOU);
}

void SetDisposition(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  FillHandled(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void SetMaskOf(int how, int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(how, &set, nullptr);
}

const Slot* SlotOf(int signal_number) {
  for (const Slot& slot : g_slots) {
    if (slot.signal_number == signal_number) return &slot;
  }
  return nullptr;
}

// si_code > 0: raised by the kernel for the instruction, not sent.
bool SentByAProcess(const siginfo_t* info) { return info == nullptr || info->si_code <= 0; }

bool IsFault(int signal_number, const siginfo_t* info) {
  const bool fault_kind =
      signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL || signal_number == SIGFPE;
  return fault_kind && !SentByAProcess(info);
}

#if defined(__x86_64__)
std::uintptr_t FaultingPc(const void* context) {
  if (context == nullptr) return 0;
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}
#endif

// A fault in a session module's code: one line on stderr names the module,
// the signal and the offset in its code, after the give-back (on a terminal
// it starts on the row below the screen's cursor and clears that row).
void ReportModuleFault(int signal_number, std::uintptr_t pc) {
  char line[160];
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::size_t n = 0;
  if (terminal) {
    line[n++] = '\r';
    line[n++] = '\n';
  }
  const std::size_t words = FaultLine(signal_number, pc, line + n, sizeof line - n - 3);
  if (words == 0) return;
  n += words;
  if (terminal) {  // EL before the line end
    line[n - 1] = '\x1b';
    line[n++] = '[';
    line[n++] = 'K';
    line[n++] = '\n';
  }
  WriteBounded(STDERR_FILENO, line, n, kGiveBackBoundMs);
}

// A fault in a module's own code on the program thread ends outside the
// signal handler: the handler moves the thread on to AfterModuleFault, on a
// stack of its own, so that the screen is first shown as the module left it
// (the console draws only when the program waits, and the module had not
// waited yet). The module's instruction faulted, so no console operation is
// half done on this thread. A second fault on the way is an ordinary one:
// the handler gives the terminal back and the process ends by it.
std::atomic<int> g_module_fault_signal{0};
std::atomic<std::uintptr_t> g_module_fault_pc{0};
alignas(16) char g_fault_stack[64 * 1024];

[[noreturn]] void AfterModuleFault() {
  const int signal_number = g_module_fault_signal.load();
  if (const FaultFlush flush = TheFaultFlush()) flush();
  RunEndSilencers();
  EndOwnership(false);
  ReportModuleFault(signal_number, g_module_fault_pc.load());
  SetDisposition(signal_number, SIG_DFL, 0);
  RunEndSilencers();
  SetMaskOf(SIG_UNBLOCK, signal_number);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

bool MoveOnToAfterModuleFault(int signal_number, void* context) {
#if defined(__x86_64__)
  const std::uintptr_t pc = FaultingPc(context);
  if (pc == 0 || !InLoadedCode(pc) || TheFaultFlush() == nullptr) return false;
  int none = 0;
  if (!g_module_fault_signal.compare_exchange_strong(none, signal_number)) return false;
  g_module_fault_pc.store(pc);
  auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  // As if called: the stack 16-byte aligned before the return address.
  registers[REG_RSP] = reinterpret_cast<greg_t>(g_fault_stack + sizeof g_fault_stack - 8);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&AfterModuleFault);
  return true;
#else
  (void)signal_number;
  (void)context;
  return false;
#endif
}

// Every signal that ends the process by default (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals, ... and the crash
// signals): give the terminal back, then end as the default action would
// (exit status and core dump as the parent expects). A fault returns to the
// faulting instruction, which then meets the default action, so that a core
// file records the fault itself and where it happened; one in a module's code
// on the program thread is ended by AfterModuleFault instead. SIGTRAP and
// SIGSYS, after which the instruction would go on, are raised again.
void OnEndSignal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool fault = IsFault(signal_number, info);
  // A crash signal ignored when the program started, sent from elsewhere:
  // still ignored (abort() and a real fault end the process all the same).
  const Slot* slot = SlotOf(signal_number);
  if (!fault && slot != nullptr && slot->ignored_at_start && SentByAProcess(info) && info != nullptr &&
      info->si_pid != ::getpid()) {
    errno = saved_errno;
    return;
  }
  const bool owner = InTerminalOwnerProcess();
  if (fault && owner && MoveOnToAfterModuleFault(signal_number, context)) {
    errno = saved_errno;
    return;
  }
  if (owner) {
    // A kernel-held tone sounds until told otherwise, also after the
    // process has gone.
    RunEndSilencers();
    EndOwnership(true);
  }
#if defined(__x86_64__)
  if (fault) ReportModuleFault(signal_number, FaultingPc(context));
#endif
  SetDisposition(signal_number, SIG_DFL, 0);
  // Again: the tone thread may have switched the tone on meanwhile.
  if (owner) RunEndSilencers();
  if (!fault) {
    SetMaskOf(SIG_UNBLOCK, signal_number);
    ::raise(signal_number);
  }
  errno = saved_errno;
}

void OnStop(int);

// Stops the process as SIGTSTP's default action does, unless a continue has
// come since `continues_before` was counted. SIGTSTP is blocked here and
// SIGCONT is not, so no continue is lost in between: one before the stop is
// queued was taken by its handler (counted: the stop is discarded here); one
// after it discards the queued stop itself (the kernel drops a pending stop
// at a continue); one while stopped continues the process. A stop raised
// with a continue still pending would instead discard that continue and
// stay stopped.
void StopUnlessContinued(unsigned continues_before) {
  SetDisposition(SIGTSTP, SIG_DFL, 0);
  ::syscall(SYS_tgkill, ::getpid(), ThisThread(), SIGTSTP);
  if (g_continues.load() != continues_before) {
    SetDisposition(SIGTSTP, SIG_IGN, 0);  // drops the queued stop
  } else {
    SetMaskOf(SIG_UNBLOCK, SIGTSTP);  // stops here, unless a continue dropped it
    SetMaskOf(SIG_BLOCK, SIGTSTP);
  }
  SetDisposition(SIGTSTP, OnStop, SA_RESTART | SA_ONSTACK);
}

void OnStop(int) {
  const int saved_errno = errno;
  const unsigned continues_before = g_continues.load();
  // A continue from here on runs its handler at once, on top of this one:
  // it is counted, and takes the terminal back once it has been given.
  SetMaskOf(SIG_UNBLOCK, SIGCONT);
  if (InTerminalOwnerProcess()) {
    RunEndSilencers();
    GiveBackFromOwned(true, kSuspended);
  }
  StopUnlessContinued(continues_before);
  // Running again: continued, or the stop did not happen (a continue came
  // first, or the kernel discarded it for an orphaned process group: the
  // program as a window's command, under ssh or exec'd by a login shell).
  // Whichever handler gave the terminal away, the program goes on, so it
  // takes the terminal back now if no continue has (in the foreground only).
  if (InTerminalOwnerProcess() && g_state.load() == kSuspended) {
    TakeTerminalBack();
  }
  SetMaskOf(SIG_BLOCK, SIGCONT);
  errno = saved_errno;
}

// The watcher is taking a stop (TakeWatchedStop): it takes the terminal
// back itself once SIGTSTP is blocked on it again, so that a stop sent as
// soon as the screen is back always finds it blocked and is watched.
std::atomic<bool> g_watched_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnContinue(int) {
  const int saved_errno = errno;
  g_continues.fetch_add(1);
  if (InTerminalOwnerProcess() && !g_watched_stop.load()) {
    TakeTerminalBack();
  }
  errno = saved_errno;
}

// The stop's watched form. SIGTSTP stays blocked in every thread, at its
// default action, and one thread watches for it with a signalfd, which
// polls readable while the stop is pending without taking it: the watcher
// gives the terminal back, then lets the user's own stop take effect by
// unblocking it. The process never generates a stop of its own, so nothing
// discards a continue sent meanwhile (any stop generated flushes a pending
// continue); a continue before the unblocking discards the pending stop
// instead, and its handler, or the watcher, takes the terminal back. Where
// no descriptor is to be had, or no thread, the handler form (OnStop) stays.
std::atomic<int> g_stop_fd{-1};
pthread_t g_watcher{};
bool g_watching = false;                  // the watcher was started; the program thread blocks SIGTSTP
std::atomic<bool> g_watch_ending{false};  // UninstallTerminalRestore asks the watcher to end

bool StopPending() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTSTP) == 1;
}

void TakeWatchedStop() {
  g_watched_stop.store(true);
  if (InTerminalOwnerProcess()) {
    RunEndSilencers();
    GiveBackFromOwned(true, kSuspended);
  }
  // Stops here, unless a continue discarded the stop since, or the kernel
  // does (an orphaned process group).
  SetMaskOf(SIG_UNBLOCK, SIGTSTP);
  SetMaskOf(SIG_BLOCK, SIGTSTP);
  // Running again: continued, or the stop did not happen. The continue's
  // handler left the terminal to this thread: until the line above, a stop
  // sent after the continue would have found SIGTSTP unblocked here and
  // stopped the process at its default action, the terminal still raw.
  if (InTerminalOwnerProcess() && g_state.load() == kSuspended) {
    TakeTerminalBack();
  }
  g_watched_stop.store(false);
}

// The signalfd is no longer ours (a module closed it, and maybe put a file
// of its own on the number): the stop's handler takes over, on this thread,
// the one thread that does not block SIGTSTP from now on.
void TakeStopsByHandler() {
  g_stop_fd.store(-1);
  SetDisposition(SIGTSTP, OnStop, SA_RESTART | SA_ONSTACK);
  SetMaskOf(SIG_UNBLOCK, SIGTSTP);
}

void* WatchStops(void*) {
  const ThreadSignalStack signal_stack;
  sigset_t wait_mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);
  sigdelset(&wait_mask, kWakeSignal);
  bool by_handler = false;
  while (!g_watch_ending.load()) {
    if (by_handler) {
      ::ppoll(nullptr, 0, nullptr, &wait_mask);
      continue;
    }
    pollfd p{g_stop_fd.load(), POLLIN, 0};
    const int ready = ::ppoll(&p, 1, nullptr, &wait_mask);
    if (g_watch_ending.load()) break;
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready > 0 && StopPending()) {
      TakeWatchedStop();
      continue;
    }
    // Nothing pending although it polled ready: a continue may just have
    // discarded the stop, and then it is not ready any more.
    if (ready > 0 && (p.revents & POLLNVAL) == 0) {
      pollfd again{p.fd, POLLIN, 0};
      if (::poll(&again, 1, 0) == 0 || StopPending()) continue;
    }
    TakeStopsByHandler();
    sigdelset(&wait_mask, SIGTSTP);  // the wait is where the handler runs
    by_handler = true;
  }
  return nullptr;
}

// A child the program forks stops as any process does.
void UnblockStopInChild() {
  if (g_watching) SetMaskOf(SIG_UNBLOCK, SIGTSTP);
}

// The watched form, if a descriptor and a thread are to be had; the
// handler form otherwise. The calling thread is the program thread.
void StartStopWatch() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return;
  }
  static bool at_fork_registered = false;
  if (!at_fork_registered) {
    at_fork_registered = ::pthread_atfork(nullptr, nullptr, UnblockStopInChild) == 0;
  }
  // Blocked first, then the default action: a stop meanwhile stays pending
  // for the watcher.
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  SetDisposition(SIGTSTP, SIG_DFL, 0);
  g_stop_fd.store(fd);
  g_watch_ending.store(false);
  int started = -1;
  {
    const AsyncSignalsBlocked blocked;
    started = ::pthread_create(&g_watcher, nullptr, WatchStops, nullptr);
  }
  if (started != 0) {
    g_stop_fd.store(-1);
    ::close(fd);
    SetDisposition(SIGTSTP, OnStop, SA_RESTART | SA_ONSTACK);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    return;
  }
  g_watching = true;
}

// Ends the watcher; true if there was one (SIGTSTP is then still blocked on
// the calling thread, for after its disposition has been put back).
bool EndStopWatch() {
  if (!g_watching) {
    return false;
  }
  g_watch_ending.store(true);
  ::pthread_kill(g_watcher, kWakeSignal);
  ::pthread_join(g_watcher, nullptr);
  const int fd = g_stop_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  g_watching = false;
  return true;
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

void OnWake(int) {}

void EnsureWakeHandler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    return;
  }
  SetDisposition(kWakeSignal, OnWake, SA_RESTART);
}

// A signal the user asked to ignore (nohup, a parent that ignores SIGINT or
// SIGQUIT, a shell without job control ignoring SIGTSTP, a parent that
// ignores SIGALRM or SIGUSR1) stays ignored. The crash signals are caught
// all the same: abort() and a real fault end the process whatever the
// disposition.
bool KeepsIgnored(int signal_number) {
  return signal_number != SIGSEGV && signal_number != SIGBUS && signal_number != SIGFPE && signal_number != SIGILL &&
         signal_number != SIGABRT && signal_number != SIGSYS && signal_number != SIGTRAP;
}

void Install(std::size_t slot_index, int signal_number, struct sigaction action) {
  Slot& slot = g_slots[slot_index];
  slot = Slot{};
  slot.signal_number = signal_number;
  struct sigaction found {};
  ::sigaction(signal_number, nullptr, &found);
  slot.ignored_at_start = (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
  if (slot.ignored_at_start && KeepsIgnored(signal_number)) {
    return;
  }
  FillHandled(&action.sa_mask);
  slot.installed = ::sigaction(signal_number, &action, &slot.previous) == 0;
}

void InstallPlain(std::size_t slot, int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART | SA_ONSTACK;
  Install(slot, signal_number, action);
}

// A module that calls exit(), or a constructor of its code that does. The
// silencers stay in force from here: the tone clock's thread, still
// running while exit() works, cannot switch a tone on again.
void GiveBackAtExit() {
  if (InTerminalOwnerProcess()) {
    RunEndSilencers();
    RestoreTerminal();
  }
}

}  // namespace

bool InstallTerminalRestore(const TerminalRestoreSetup& setup) {
  int expected = kInactive;
  if (g_state.load() != kInactive) {
    return false;
  }
  g_owner_pid = ::getpid();
  g_output_fd = setup.output_fd;
  g_tty_fd = setup.tty_fd;
  g_output_identity = setup.output_identity;
  g_tty_identity = setup.tty_identity;
  const std::size_t path_length = std::min(setup.reopen_path.size(), kTerminalPathMax - 1);
  std::memcpy(g_reopen_path, setup.reopen_path.data(), path_length);
  g_reopen_path[path_length] = '\0';
  g_saved = setup.saved;
  g_raw = setup.raw;
  g_raw_valid.store(setup.tty_fd >= 0);
  g_give_back_length = std::min(setup.give_back.size(), kRestoreBytesMax);
  std::memcpy(g_give_back, setup.give_back.data(), g_give_back_length);
  g_cursor.store(0);
  g_resized.store(false);
  g_resumed.store(false);
  g_bytes_given.store(false);
  if (!g_state.compare_exchange_strong(expected, kOwned)) {
    return false;
  }

  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    at_exit_registered = std::atexit(GiveBackAtExit) == 0;
  }
  // The crash handlers run on a stack of their own: a stack overflow leaves
  // none for them on the thread's own.
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  g_alt_stack_set = ::sigaltstack(&alt, &g_previous_alt_stack) == 0;

  EnsureWakeHandler();
  std::size_t slot = 0;
  const auto install_end = [&slot](int s) {
    struct sigaction action {};
    action.sa_sigaction = OnEndSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    Install(slot++, s, action);
  };
  for (int s : kEndSignals) install_end(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX && slot + 4 < kHandledCount; ++s) install_end(s);
  InstallPlain(slot++, SIGTSTP, OnStop);
  InstallPlain(slot++, SIGCONT, OnContinue);
  InstallPlain(slot++, SIGWINCH, OnResize);
  InstallPlain(slot++, SIGPIPE, OnBrokenPipe);
  if (const Slot* stop = SlotOf(SIGTSTP); stop != nullptr && stop->installed) StartStopWatch();
  return true;
}

void ForgetRawMode() { g_raw_valid.store(false); }

TerminalIdentity IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    return {};
  }
  return {st.st_dev, st.st_ino, true, ::isatty(fd) == 1};
}

bool StillTheSame(int fd, const TerminalIdentity& identity) {
  if (!identity.known) {
    return true;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == identity.device && st.st_ino == identity.inode;
}

int ReopenTerminal(const char* path, const TerminalIdentity& identity) {
  if (path == nullptr || path[0] == '\0') {
    return -1;
  }
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  if (!StillTheSame(fd, identity) || ::isatty(fd) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void MoveTerminalDescriptor(int stale, int fresh) {
  int expected = stale;
  g_tty_fd.compare_exchange_strong(expected, fresh);
  expected = stale;
  g_output_fd.compare_exchange_strong(expected, fresh);
}

void ReassertRawMode() {
  if (!InTerminalOwnerProcess() || g_tty_fd < 0 || !g_raw_valid.load()) {
    return;
  }
  // A writer: a give-back that begins now waits for it, and one that began
  // before keeps it from starting.
  if (BeginTerminalWrite()) {
    SetRawAsWriter();
    EndTerminalWrite();
  }
}

void UninstallTerminalRestore() {
  if (g_state.load() == kInactive) {
    return;
  }
  RestoreTerminal();
  const bool watched = EndStopWatch();
  for (const Slot& slot : g_slots) {
    if (slot.installed) {
      ::sigaction(slot.signal_number, &slot.previous, nullptr);
    }
  }
  if (watched) SetMaskOf(SIG_UNBLOCK, SIGTSTP);
  if (g_alt_stack_set) {
    ::sigaltstack(&g_previous_alt_stack, nullptr);
    g_alt_stack_set = false;
  }
  g_reply_due.store(false);
  g_state.store(kInactive);
  AllowTonesAgain();  // the process goes on without this terminal
}

void SetRestoreCursor(ScreenPos position) {
  const auto row = static_cast<std::uint32_t>(std::clamp(position.row, 1, 0xFFFF));
  const auto column = static_cast<std::uint32_t>(std::clamp(position.column, 1, 0xFFFF));
  g_cursor.store(row << 16 | column);
}

void RestoreTerminal() {
  if (!InTerminalOwnerProcess()) {
    return;
  }
  // A signal arriving meanwhile waits until the give-back is done, then
  // ends the process as it would have.
  const AsyncSignalsBlocked blocked;
  // A tone queued after the program's last wait for tones (the overflow
  // beep of the key thread) must not sound on after the end.
  RunEndSilencers();
  EndOwnership(false);
}

void GiveBackBytesWritten() { g_bytes_given.store(true); }

bool InTerminalOwnerProcess() { return g_state.load() != kInactive && g_owner_pid == ::getpid(); }

bool BeginTerminalWrite() {
  const pid_t self = ThisThread();
  if (!ClaimWriterSlot(self)) {
    return false;
  }
  // Not in the foreground (a job the shell put in the background): the
  // terminal is another job's; a continue in the foreground repaints.
  if (g_state.load() == kOwned && InForeground()) {
    return true;
  }
  ReleaseWriterSlot(self);
  return false;
}

void EndTerminalWrite() { ReleaseWriterSlot(ThisThread()); }

void ExpectStartReply(bool due) { g_reply_due.store(due); }

bool TakeResizeNotice() { return g_resized.exchange(false); }
bool TakeResumeNotice() { return g_resumed.exchange(false); }

InputWaitScope::InputWaitScope() {
  EnsureWakeHandler();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  ::pthread_sigmask(SIG_BLOCK, &wake, &previous_);
  wait_mask_ = previous_;
  sigdelset(&wait_mask_, kWakeSignal);
  g_waiter.store(ThisThread());
}

InputWaitScope::~InputWaitScope() {
  pid_t self = ThisThread();
  g_waiter.compare_exchange_strong(self, 0);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void WakeInputWait() {
  const pid_t waiter = g_waiter.load();
  if (waiter > 0) {
    ::syscall(SYS_tgkill, ::getpid(), waiter, kWakeSignal);
  }
}

}  // namespace mkd
