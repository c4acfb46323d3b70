// The browser build's signal scope. The core starts its helper threads inside
// it so that only the program thread takes a terminal's signals; a page sends
// none, and the terminal's give-back that handles them is not part of this
// build, so the scope blocks every signal it can on the thread for its life.
#include <pthread.h>
#include <signal.h>

#include "async_signals.h"

namespace mkd {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace mkd
