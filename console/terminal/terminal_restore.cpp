#include "terminal_restore.h"

#include "async_signals.h"
#include "end_silencers.h"
#include "loaded_code.h"

#include <poll.h>
#include <pthread.h>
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

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kHandledCount = std::size(kEndSignals) + 4;

std::atomic<int> g_state{kInactive};
std::atomic<pid_t> g_giver{0};   // the thread writing the give-back
std::atomic<pid_t> g_writer{0};  // the thread writing screen output
std::atomic<pid_t> g_waiter{0};  // the thread in the input wait
std::atomic<bool> g_raw_valid{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Written before the handlers are installed, read-only while they are.
pid_t g_owner_pid = 0;
int g_output_fd = -1;
int g_tty_fd = -1;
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

// The saved mode first, so that nothing the terminal does with the bytes can
// keep it raw; then the cursor placement and the give-back bytes, never
// waiting long for a terminal that does not take them. From a signal handler
// the bytes start with CAN, which makes a terminal drop an escape sequence
// the interrupted output may have left half written (ECMA-48; xterm,
// libvterm and the Linux console honour it, and it shows nothing).
void GiveBack(bool from_signal) {
  // TCSANOW, not TCSADRAIN: a terminal that stopped reading must not hold
  // the end up. Output already queued was processed when it was written.
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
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

// A screen write under way on another thread ends within one non-blocking
// write(); one on this thread was interrupted and has ended already.
void WaitForOtherWriter() {
  const pid_t self = ThisThread();
  const std::int64_t deadline = NowMs() + 50;
  for (pid_t w = g_writer.load(); w != 0 && w != self && NowMs() < deadline; w = g_writer.load()) {
    PauseBriefly();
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
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
  }
  const std::int64_t deadline = NowMs() + kGiveBackBoundMs + 100;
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

bool InForeground() {
  if (g_tty_fd < 0) {
    return true;
  }
  // Not our controlling terminal (-1): no job control, so no SIGTTOU either.
  const pid_t foreground = ::tcgetpgrp(g_tty_fd);
  return foreground < 0 || foreground == ::getpgrp();
}

// After a stop: the continue, or a stop the kernel discarded (an orphaned
// process group). Not from the background, where taking the mode would stop
// the job again with SIGTTOU; the `fg` that follows continues it again.
// Also after SIGSTOP, which cannot be caught (state Owned): the shell may
// have put its own mode on the terminal and printed over the screen
// meanwhile. The input wait writes the re-entry bytes and the program
// repaints.
void TakeTerminalBack() {
  if (!InForeground()) {
    return;
  }
  int expected = kSuspended;
  if (!g_state.compare_exchange_strong(expected, kOwned)) {
    // A continue without a stop of ours. One whose notice is still waiting
    // has set the mode and woken the input wait already: a storm of them
    // costs one load each, and the program thread gets on with its work.
    if (expected != kOwned || g_resumed.load()) return;
  }
  if (g_tty_fd >= 0 && g_raw_valid.load()) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_raw);
  }
  g_resumed.store(true);
  WakeInputWait();
}

void FillHandled(sigset_t* set) {
  sigemptyset(set);
  FillAsyncSignals(set);
  for (int s : kEndSignals) sigaddset(set, s);
  sigaddset(set, SIGPIPE);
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

bool IsFault(int signal_number, const siginfo_t* info) {
  const bool fault_kind =
      signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL || signal_number == SIGFPE;
  // si_code > 0: raised by the kernel for the instruction, not sent.
  return fault_kind && info != nullptr && info->si_code > 0;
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

// SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals: give the terminal
// back, then end as the default action would (exit status and core dump as
// the parent expects). A fault returns to the faulting instruction, which
// then meets the default action, so that a core file records the fault
// itself and where it happened; one in a module's code is ended by
// AfterModuleFault instead.
void OnEndSignal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool fault = IsFault(signal_number, info);
  // A crash signal ignored when the program started, sent from elsewhere:
  // still ignored (abort() and a real fault end the process all the same).
  const Slot* slot = SlotOf(signal_number);
  if (!fault && slot != nullptr && slot->ignored_at_start && info != nullptr && info->si_pid != ::getpid()) {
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

void StopByDefault(void (*reinstall)(int)) {
  SetDisposition(SIGTSTP, SIG_DFL, 0);
  SetMaskOf(SIG_UNBLOCK, SIGTSTP);
  ::raise(SIGTSTP);
  SetMaskOf(SIG_BLOCK, SIGTSTP);
  SetDisposition(SIGTSTP, reinstall, SA_RESTART | SA_ONSTACK);
}

void OnStop(int) {
  const int saved_errno = errno;
  if (!InTerminalOwnerProcess()) {
    StopByDefault(OnStop);
    errno = saved_errno;
    return;
  }
  RunEndSilencers();
  const bool gave = GiveBackFromOwned(true, kSuspended);
  // Stops by the default action; the SIGCONT that continues it waits,
  // blocked, until this handler returns, and its handler takes over.
  StopByDefault(OnStop);
  if (gave) {
    // No continue pending: the kernel discarded the stop (an orphaned
    // process group: the program as a window's command, under ssh or
    // exec'd by a login shell). The program goes on, so it takes its
    // terminal back now.
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 0) {
      TakeTerminalBack();
    }
  }
  errno = saved_errno;
}

void OnContinue(int) {
  const int saved_errno = errno;
  if (InTerminalOwnerProcess()) {
    TakeTerminalBack();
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

void OnWake(int) {}

void EnsureWakeHandler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    return;
  }
  SetDisposition(kWakeSignal, OnWake, SA_RESTART);
}

// A signal the user asked to ignore (nohup, a parent that ignores SIGINT or
// SIGQUIT, a shell without job control ignoring SIGTSTP) stays ignored.
bool KeepsIgnored(int signal_number) {
  return signal_number == SIGTERM || signal_number == SIGHUP || signal_number == SIGINT || signal_number == SIGQUIT ||
         signal_number == SIGTSTP;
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

// A module that calls exit(), or a constructor of its code that does.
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
  g_saved = setup.saved;
  g_raw = setup.raw;
  g_raw_valid.store(setup.tty_fd >= 0);
  g_give_back_length = std::min(setup.give_back.size(), kRestoreBytesMax);
  std::memcpy(g_give_back, setup.give_back.data(), g_give_back_length);
  g_cursor.store(0);
  g_resized.store(false);
  g_resumed.store(false);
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
  for (int s : kEndSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnEndSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    Install(slot++, s, action);
  }
  InstallPlain(slot++, SIGTSTP, OnStop);
  InstallPlain(slot++, SIGCONT, OnContinue);
  InstallPlain(slot++, SIGWINCH, OnResize);
  InstallPlain(slot++, SIGPIPE, OnBrokenPipe);
  return true;
}

void ForgetRawMode() { g_raw_valid.store(false); }

void ReassertRawMode() {
  if (InTerminalOwnerProcess() && g_state.load() == kOwned && g_tty_fd >= 0 && g_raw_valid.load() && InForeground()) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_raw);
  }
}

void UninstallTerminalRestore() {
  if (g_state.load() == kInactive) {
    return;
  }
  RestoreTerminal();
  for (const Slot& slot : g_slots) {
    if (slot.installed) {
      ::sigaction(slot.signal_number, &slot.previous, nullptr);
    }
  }
  if (g_alt_stack_set) {
    ::sigaltstack(&g_previous_alt_stack, nullptr);
    g_alt_stack_set = false;
  }
  g_state.store(kInactive);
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
  EndOwnership(false);
}

bool InTerminalOwnerProcess() { return g_state.load() != kInactive && g_owner_pid == ::getpid(); }

bool BeginTerminalWrite() {
  g_writer.store(ThisThread());
  if (g_state.load() == kOwned) {
    return true;
  }
  g_writer.store(0);
  return false;
}

void EndTerminalWrite() { g_writer.store(0); }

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
