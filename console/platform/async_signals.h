// The asynchronous signals the program thread alone takes (TERM, HUP, INT,
// QUIT, TSTP, CONT, WINCH, and the input wait's wake signal), and the guard
// every other thread is started under, so that it is born with them blocked
// and a handler never runs beside or under the program thread's own use of
// the terminal.
//
// It lives below every layer that starts a thread (the terminal's key
// reader, the tone clock, the sound card's feeder), so none of them reaches
// sideways into the terminal's give-back for it.
#pragma once

#include <signal.h>

namespace mkd {

// Thread-directed, to wake the input wait; its default action is to ignore
// it, so a stray one harms nothing.
inline constexpr int kWakeSignal = SIGURG;

// `set` becomes the asynchronous signals and the wake signal.
void FillAsyncSignals(sigset_t* set);

// Blocks the program thread's asynchronous signals (and the wake signal) on
// this thread for the scope's life: a thread started inside the scope
// inherits the block. Every thread but the program thread is started so.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace mkd
