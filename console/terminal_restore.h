// The process-wide terminal state and the way the terminal is given back on
// every end: the orderly end, a signal that ends the process, a crash, and a
// stop (Ctrl-Z from a shell's `kill -TSTP`, since the key itself arrives as a
// byte in raw mode).
//
// This is the program's only global state. The signal handlers use only
// async-signal-safe calls (write, tcsetattr, sigaction, sigprocmask, raise,
// poll) and lock-free atomics; everything they write was prepared before
// they were installed, except the cursor position, which is one atomic word.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

#include "screen_types.h"

namespace mkd {

struct TerminalRestoreSetup {
  int output_fd = -1;          // where the give-back bytes go
  int tty_fd = -1;             // whose termios were changed; -1: none were
  termios saved{};             // the mode found at start
  termios raw{};               // the mode re-entered after a stop
  std::string_view give_back;  // written at every end, after the cursor placement
  std::string_view reenter;    // written after a stop, before the repaint
  int wake_fd = -1;            // write end of the self-pipe that wakes the input wait
};

// Largest give-back and re-enter byte strings (the Linux palette is the
// longest part, 160 bytes).
inline constexpr std::size_t kRestoreBytesMax = 512;

// Takes the state over and installs the handlers of SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTSTP, SIGCONT,
// SIGWINCH and SIGPIPE. Only one terminal is owned at a time; a second call
// before UninstallTerminalRestore returns false and changes nothing.
bool InstallTerminalRestore(const TerminalRestoreSetup& setup);

// Gives the terminal back if that has not happened yet, then puts back the
// signal dispositions found at install time.
void UninstallTerminalRestore();

// Where the give-back leaves the cursor: a 1-based terminal position (the
// terminal clamps it to its size). Safe from any thread.
void SetRestoreCursor(ScreenPos position);

// The orderly end: the cursor placement, the give-back bytes, then the saved
// termios. Idempotent; afterwards the handlers only end the process (and a
// stop leaves the terminal alone).
void RestoreTerminal();

// Set by the SIGWINCH and SIGCONT handlers, taken (and cleared) by the input
// wait.
bool TakeResizeNotice();
bool TakeResumeNotice();

}  // namespace mkd
