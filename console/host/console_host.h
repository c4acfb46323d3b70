// The console services on the process's own terminal, speaker and files.
//
// Opening it takes the terminal into raw mode, asks where its cursor stands
// (the keys typed before the program started come back with that answer and
// are queued as ordinary keys), starts the key recording thread and makes the
// console's start state. Every end of the program gives the terminal back.
//
// The terminal is the controlling terminal, whatever standard input and
// output are (they are left as they are, for a module). Without a terminal
// that can show the screen, or without the thread that reads the keys, it
// does not start: StartRefused says why, once the terminal is given back.
#pragma once

#include <memory>
#include <string>

#include "platform/environment.h"
#include "services/console.h"

namespace mkd {

// Why the program cannot start, in plain words for stderr.
struct StartRefused {
  std::string reason;
};

class ConsoleHost {
 public:
  // `env` is the process's (ProcessEnvironment()); it outlives the host.
  explicit ConsoleHost(const Environment& env);  // throws StartRefused
  ~ConsoleHost();
  ConsoleHost(const ConsoleHost&) = delete;
  ConsoleHost& operator=(const ConsoleHost&) = delete;

  Console& Services();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkd
