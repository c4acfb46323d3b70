// Every thread started in the process gets a signal stack of its own
// (ThreadSignalStack), the threads a session module starts included: a
// stack overflow on any of them still runs the crash handler, which gives
// the terminal back and names the module.
//
// Linked into the programs that load modules (the menu, smd-run), never
// into a library: a module is loaded with dlopen, and its pthread_create
// (its own C++ runtime's std::thread's too) is bound to the first
// definition in the process's lookup order, the program's, which the
// program exports for it. This one starts the thread's routine on the
// libc's pthread_create (the next definition) behind a ThreadSignalStack.
// Sanitizer builds leave it out: their runtimes define pthread_create
// themselves.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/async_signals.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* RunWithSignalStack(void* start) {
  const Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  const mkd::ThreadSignalStack signal_stack;
  return what.routine(what.argument);
}

Create NextCreate() {
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

// The libc's name, not ours.
extern "C" int pthread_create(  // NOLINT(readability-identifier-naming)
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  const Create next = NextCreate();
  if (next == nullptr) {
    return EAGAIN;
  }
  auto* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) {
    return EAGAIN;
  }
  const int result = next(thread, attributes, RunWithSignalStack, start);
  if (result != 0) {
    delete start;
  }
  return result;
}
