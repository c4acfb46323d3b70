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
// libc's pthread_create (the next definition) with a signal stack set up.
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

pthread_key_t g_stack_key;
bool g_stack_key_made = false;
pthread_once_t g_stack_key_once = PTHREAD_ONCE_INIT;

void MakeStackKey() { g_stack_key_made = ::pthread_key_create(&g_stack_key, &mkd::TakeDownSignalStack) == 0; }

// No C++ object lives in this frame: a cancel of the thread (the sound
// card's opener is cancelled inside its open) unwinds through it, and with
// the C++ runtime linked statically an unwind that met one would abort the
// process. The stack goes back with the thread-specific key's destructor,
// at the thread's end however it ends.
void* RunWithSignalStack(void* start) {
  const Start what = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  ::pthread_once(&g_stack_key_once, MakeStackKey);
  if (g_stack_key_made) {
    void* memory = mkd::SetUpSignalStack();
    if (memory != nullptr && ::pthread_setspecific(g_stack_key, memory) != 0) mkd::TakeDownSignalStack(memory);
  }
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
