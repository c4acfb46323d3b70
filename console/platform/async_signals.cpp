#include "platform/async_signals.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>

namespace mkd {
namespace {

// Sent to the process (kill, a shell, a timer, the kernel's CPU limit), so
// any thread that does not block them could take them.
constexpr int kAsyncSignals[] = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGIO,    SIGSTKFLT};

#if !defined(__EMSCRIPTEN__)
// Size of the stack a handler runs on when the thread's own has overflowed.
constexpr std::size_t kSignalStackBytes = std::size_t{64} * 1024;
#endif

}  // namespace

void FillAsyncSignals(sigset_t* set) {
  sigemptyset(set);
  for (int s : kAsyncSignals) sigaddset(set, s);
#if defined(SIGRTMIN) && !defined(__EMSCRIPTEN__)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
#endif
  sigaddset(set, kWakeSignal);
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t async;
  FillAsyncSignals(&async);
  ::pthread_sigmask(SIG_BLOCK, &async, &previous_);
}

// Restores the saved mask whole, so signals blocked before the scope stay blocked.
AsyncSignalsBlocked::~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

// The browser build's threads take no signals: nothing is set up there.
void* SetUpSignalStack() {
#if !defined(__EMSCRIPTEN__)
  stack_t found{};
  if (::sigaltstack(nullptr, &found) != 0 || (found.ss_flags & SS_DISABLE) == 0) {
    return nullptr;  // one of its own already (or none to be had)
  }
  void* memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return nullptr;
  }
  stack_t own{};
  own.ss_sp = memory;
  own.ss_size = kSignalStackBytes;
  if (::sigaltstack(&own, nullptr) != 0) {
    ::munmap(memory, kSignalStackBytes);
    return nullptr;
  }
  return memory;
#else
  return nullptr;
#endif
}

void TakeDownSignalStack(void* memory) {
  if (memory == nullptr) {
    return;
  }
#if !defined(__EMSCRIPTEN__)
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory, kSignalStackBytes);
#endif
}

ThreadSignalStack::ThreadSignalStack() : memory_(SetUpSignalStack()) {}

ThreadSignalStack::~ThreadSignalStack() { TakeDownSignalStack(memory_); }

}  // namespace mkd
