/*
 * Fills the set of signals kept to the program thread and blocks it for a scope.
 */
#include "async_signals.h"

#include <pthread.h>

namespace mkd {
namespace {

constexpr int kAsyncSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};

}  // namespace

void FillAsyncSignals(sigset_t* set) {
  sigemptyset(set);
  for (int s : kAsyncSignals) sigaddset(set, s);
  sigaddset(set, kWakeSignal);
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t async;
  FillAsyncSignals(&async);
  ::pthread_sigmask(SIG_BLOCK, &async, &previous_);
}

// Restores the saved mask whole, so signals blocked before the scope stay blocked.
AsyncSignalsBlocked::~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace mkd
