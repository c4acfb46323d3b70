// The asynchronous signals the program thread alone takes (TERM, HUP, INT,
// QUIT, TSTP, CONT, WINCH, the other signals that are sent to the process
// and end it by default: USR1, USR2, ALRM, VTALRM, PROF, XCPU, PWR, IO,
// STKFLT and the real-time signals; and the input wait's wake signal), the
// guard every other thread is started under, so that it is born with them
// blocked and a handler never runs beside or under the program thread's own
// use of the terminal, and the signal stack every such thread sets up first,
// so that a fault on it still finds a stack for its handler.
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

// An alternate signal stack for the calling thread for the scope's life
// (64 KiB of its own), unless it has one already: a stack overflow on the
// thread then still runs the crash handler, which gives the terminal back.
// The first thing in the body of every thread the console starts; in the
// programs that load modules, their pthread_create sets one up for every
// thread (thread_signal_stacks.cpp).
// The same without a scope, for a thread's start routine that must hold no
// C++ object (a cancel unwinds through it, and with the C++ runtime linked
// statically an unwind that meets one aborts): the stack's memory, or null
// when the thread has one already or none is to be had. The memory goes
// back with TakeDownSignalStack, on the same thread.
void* SetUpSignalStack();
void TakeDownSignalStack(void* memory);

class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace mkd
