// The process-wide terminal state and the way the terminal is given back on
// every end: the orderly end, a signal that ends the process, a crash, a
// module's exit(), and a stop (a shell's `kill -TSTP`, since Ctrl-Z itself
// arrives as a byte in raw mode).
//
// This is the program's only global state. The signal handlers use only
// async-signal-safe calls (write, poll, tcsetattr, tcgetpgrp, sigaction,
// sigprocmask, sigpending, raise, tgkill, nanosleep, clock_gettime) and
// lock-free atomics; everything they write was prepared before they were
// installed, except the cursor position, which is one atomic word.
//
// Threads and signals: the asynchronous signals (TERM, HUP, INT, QUIT, CONT,
// WINCH, and the others sent to the process, async_signals.h) are taken by
// the program thread alone; every other thread is started inside an
// AsyncSignalsBlocked scope. SIGTSTP is blocked on the program thread too,
// at its default action: a watcher thread sees it pending (a signalfd),
// gives the terminal back and lets it take effect. Without a descriptor or a
// thread for that, the stop's handler takes it on the program thread (on the
// watcher, once a module has closed the watcher's descriptor). A handler
// blocks every handled signal and SIGTTOU while it runs; the stop's handler
// lets a continue in.
//
// Job control: nothing changes the terminal's modes or writes to it while
// this process is not in its foreground process group (a job the shell put
// in the background ends without touching the terminal). Every change of
// the modes outside the give-back is made as a writer (BeginTerminalWrite),
// so that a give-back under way on another thread is never undone. What must fall silent at every
// end (a kernel-held tone) is registered in end_silencers.h by its layer.
// The give-back never waits on the terminal: the line modes go first, then
// the bytes without blocking (100 ms at most), then the end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <string_view>

#include "core/screen_types.h"

namespace mkd {

// Which file a descriptor of the terminal is: taken when the terminal is
// taken, and looked at again before it is used. A module that closes the
// descriptor and opens a file of its own (which then gets the same number),
// or puts /dev/null over it, must not receive the terminal's bytes.
struct TerminalIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;     // false: fstat failed at the start, and nothing is checked
  bool terminal = false;  // a terminal, which can be opened again by its name
};
TerminalIdentity IdentityOf(int fd);
// Whether `fd` is still that file (always, when it was not known).
// Async-signal-safe (one fstat).
bool StillTheSame(int fd, const TerminalIdentity& identity);
// Opens `path` again (read and write, non-blocking, close-on-exec, no
// controlling terminal taken); -1 unless what opens is that terminal.
// Async-signal-safe.
int ReopenTerminal(const char* path, const TerminalIdentity& identity);

// The longest name the terminal is opened again by.
inline constexpr std::size_t kTerminalPathMax = 256;

struct TerminalRestoreSetup {
  int output_fd = -1;                // where the give-back bytes go; ideally a non-blocking private descriptor
  int tty_fd = -1;                   // whose termios are changed; -1: none are
  TerminalIdentity output_identity;  // what output_fd and tty_fd are at the start
  TerminalIdentity tty_identity;
  std::string_view reopen_path;  // the terminal's name, to open it again by
  termios saved{};               // the mode found at start
  termios raw{};                 // the mode taken (and taken again after a stop)
  std::string_view give_back;    // written at every end, after the cursor placement
};

// Largest give-back byte string (the Linux palette is the longest part, 160
// bytes).
inline constexpr std::size_t kRestoreBytesMax = 512;

// How long a give-back may spend on bytes the terminal does not take.
inline constexpr int kGiveBackBoundMs = 100;

// Takes the state over and installs the handlers of every catchable signal
// whose default action ends the process (SIGTERM, SIGHUP, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
// SIGIO, SIGSTKFLT, the real-time signals, and the crash signals SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP), of SIGTSTP, SIGCONT,
// SIGWINCH and SIGPIPE, on an alternate stack for this thread (a stack
// overflow still gives the terminal back; the console's other threads set
// up their own, see async_signals.h), and the give-back at exit(). A signal
// the process was started with ignored (nohup, a parent that ignores SIGINT
// or SIGALRM) stays ignored; a crash signal is caught all the same. Call it before the terminal's mode is
// changed. Only one terminal is owned at a time; a second call before
// UninstallTerminalRestore returns false and changes nothing.
bool InstallTerminalRestore(const TerminalRestoreSetup& setup);

// Raw mode did not take after all: a resume leaves the line modes alone.
void ForgetRawMode();

// The terminal's owner found `stale` no longer the terminal and opened it
// again as `fresh` (-1: it could not): the give-back uses the new one.
void MoveTerminalDescriptor(int stale, int fresh);

// Sets raw mode again if the terminal is owned and this process is in the
// foreground: the input wait, taking a resume notice, makes sure of the mode
// after the last continue (the handler skips a continue while an earlier
// one's notice still waits). As a writer: a give-back that has begun keeps
// it from happening, one that begins waits for it.
void ReassertRawMode();

// Gives the terminal back if that has not happened yet, then puts back the
// signal dispositions and the alternate stack found at install time.
void UninstallTerminalRestore();

// Where the give-back leaves the cursor: a 1-based terminal position (the
// terminal clamps it to its size). Safe from any thread.
void SetRestoreCursor(ScreenPos position);

// The orderly end: the saved termios, then the cursor placement and the
// give-back bytes. Idempotent, and a no-op in a forked child (the terminal
// is its parent's); afterwards the handlers only end the process (and a
// stop leaves the terminal alone). The caller has written what it still had
// to show.
void RestoreTerminal();

// The orderly end has written the cursor placement and the give-back bytes
// itself, in order behind its last output (a slow terminal): its
// RestoreTerminal then puts back only the line modes, so that no second,
// possibly cut copy follows.
void GiveBackBytesWritten();

// Whether this process is the one that took the terminal (false in a child
// forked from it, and while no terminal is owned).
bool InTerminalOwnerProcess();

// Around every write of screen output: true while the terminal is owned and
// not given back (or handed to a stopped job) and this process is in the
// terminal's foreground; a writer that gets false writes nothing. A
// give-back waits for a write under way on another thread, so no frame
// lands after it. Every true is followed by one EndTerminalWrite on the
// same thread.
bool BeginTerminalWrite();
void EndTerminalWrite();

// From the start-up query's write until its last answer (or the end of the
// wait for it): a give-back meanwhile first reads and drops the answers
// still coming (bounded), so that they never reach the shell's line.
void ExpectStartReply(bool due);

// Set by the SIGWINCH and SIGCONT handlers (and a stop that did not happen),
// taken (and cleared) by the input wait.
bool TakeResizeNotice();
bool TakeResumeNotice();

// The input wait's wake-up, which needs no descriptor: the waiting thread
// registers itself for the wait and leaves the wake signal blocked except
// inside ppoll() with `wait_mask`; a notice or a Wake() sends the signal to
// that thread. Nothing is lost between a check and the wait: the signal
// stays pending until ppoll() unblocks it.
class InputWaitScope {
 public:
  InputWaitScope();
  ~InputWaitScope();
  InputWaitScope(const InputWaitScope&) = delete;
  InputWaitScope& operator=(const InputWaitScope&) = delete;
  const sigset_t* WaitMask() const { return &wait_mask_; }

 private:
  sigset_t previous_;
  sigset_t wait_mask_;
};
// Interrupts the registered input wait (or the next one's ppoll()).
void WakeInputWait();

}  // namespace mkd
