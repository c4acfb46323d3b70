// Session modules that do what a module should not, for the reliability
// tests: each is this source built with MKD_HOSTILE set to one behaviour.
// The console must give the terminal back (or stay unharmed) whatever they do.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "session_module.hpp"

#define MKD_HOSTILE_EXIT 1                    // exit(3) from the entry point
#define MKD_HOSTILE_CONSTRUCTOR_EXIT 2        // exit(3) while its code is loaded
#define MKD_HOSTILE_STACK_OVERFLOW 3          // recursion without end
#define MKD_HOSTILE_FAULT 4                   // a write through a null pointer
#define MKD_HOSTILE_CLOSE_STDIO 5             // closes 0 and 1, opens a file into 0
#define MKD_HOSTILE_FORK 6                    // forks while a beep sounds; the child's session returns
#define MKD_HOSTILE_TAKE_DESCRIPTORS 7        // closes 3 and up, its own file on every number from 3 to 63
#define MKD_HOSTILE_NULL_DESCRIPTORS 8        // /dev/null over every number from 3 to 63
#define MKD_HOSTILE_TAKE_THEN_TERM 9          // as TAKE_DESCRIPTORS, then SIGTERM with nothing written
#define MKD_HOSTILE_ALARM 10                  // alarm(1), then waits for a line
#define MKD_HOSTILE_THREAD_FAULT 11           // a write through a null pointer on a thread of its own
#define MKD_HOSTILE_BAD_CALL 12               // MoveCursor(1, 81): error 5
#define MKD_HOSTILE_THREAD_CALL 13            // a thread of its own calls the console
#define MKD_HOSTILE_THREAD_STACK_OVERFLOW 14  // recursion without end on a thread of its own

namespace {

#if MKD_HOSTILE == MKD_HOSTILE_CONSTRUCTOR_EXIT
__attribute__((constructor)) void ExitWhileLoaded() { std::exit(3); }
#endif

#if MKD_HOSTILE == MKD_HOSTILE_STACK_OVERFLOW || MKD_HOSTILE == MKD_HOSTILE_THREAD_STACK_OVERFLOW
// Never ends; the frame and the work after the call keep it a real recursion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int Deeper(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return Deeper(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop
#endif

#if MKD_HOSTILE == MKD_HOSTILE_FAULT
// Not inlined, so that a debugger's backtrace names it in any build. The
// pointer is read from a volatile, so the compiler cannot see the null and
// drop the write (and the call) as undefined.
__attribute__((noinline)) void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}
#endif

void Run(mkd::session::SessionConsole& console) {
  console.PutText("hostile");
#if MKD_HOSTILE == MKD_HOSTILE_EXIT
  std::exit(3);
#elif MKD_HOSTILE == MKD_HOSTILE_STACK_OVERFLOW
  console.PutText(std::to_string(Deeper(0)));
#elif MKD_HOSTILE == MKD_HOSTILE_FAULT
  WriteThroughNull();
#elif MKD_HOSTILE == MKD_HOSTILE_CLOSE_STDIO
  close(0);
  close(1);
  open("/dev/null", O_RDONLY);  // becomes descriptor 0
#elif MKD_HOSTILE == MKD_HOSTILE_TAKE_DESCRIPTORS || MKD_HOSTILE == MKD_HOSTILE_NULL_DESCRIPTORS || \
    MKD_HOSTILE == MKD_HOSTILE_TAKE_THEN_TERM
  // Whatever number the console's terminal has, a file of the module's
  // stands there now. Then the console must still show what it is given and
  // read the keys, and give the terminal back at the end.
#if MKD_HOSTILE != MKD_HOSTILE_NULL_DESCRIPTORS
  syscall(SYS_close_range, 3U, ~0U, 0U);
  const int own = open("module.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);  // the lowest: 3
#else
  const int own = open("/dev/null", O_WRONLY);
#endif
  for (int fd = 3; fd < 64; ++fd) {
    if (fd != own) dup2(own, fd);
  }
#if MKD_HOSTILE == MKD_HOSTILE_TAKE_THEN_TERM
  raise(SIGTERM);  // the give-back in the handler is the first to find the numbers taken
#endif
  console.PutText(" moved");
  console.ReadEntryLine("", mkd::session::PromptMark::Suppressed, mkd::session::LineEnd::NewLine);
  console.PutText("read");
#elif MKD_HOSTILE == MKD_HOSTILE_ALARM
  alarm(1);
  console.ReadEntryLine("", mkd::session::PromptMark::Suppressed, mkd::session::LineEnd::NewLine);
#elif MKD_HOSTILE == MKD_HOSTILE_THREAD_FAULT
  std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).join();
#elif MKD_HOSTILE == MKD_HOSTILE_THREAD_STACK_OVERFLOW
  std::thread([] { Deeper(0); }).join();
#elif MKD_HOSTILE == MKD_HOSTILE_BAD_CALL
  console.MoveCursor(1, 81);
#elif MKD_HOSTILE == MKD_HOSTILE_THREAD_CALL
  {
    // The program thread takes these signals; a module's thread blocks them.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&blocked, s);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::thread([&console] { console.PutText(" from a thread"); }).join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  console.ReadEntryLine("", mkd::session::PromptMark::Suppressed, mkd::session::LineEnd::NewLine);
#elif MKD_HOSTILE == MKD_HOSTILE_FORK
  console.Beep();
  const pid_t child = fork();
  if (child == 0) return;  // the session is over in the child: its console ends it
  // The child must end by itself, long before the beep is over (0.25 s).
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(10'000);
  }
  console.PutText(ended && WIFEXITED(status) ? " child ended " + std::to_string(WEXITSTATUS(status)) : " child hung");
  if (!ended) kill(child, SIGKILL);
  console.ReadEntryLine("", mkd::session::PromptMark::Suppressed, mkd::session::LineEnd::NewLine);
#endif
}

}  // namespace

MKD_SESSION_MODULE(Run)
