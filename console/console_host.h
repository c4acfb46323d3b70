// The console services on the process's own terminal, speaker and files.
//
// Opening it takes the terminal into raw mode, asks where its cursor stands
// (the keys typed before the program started come back with that answer and
// are queued as ordinary keys), starts the key recording thread and makes the
// console's start state. Every end of the program gives the terminal back.
#pragma once

#include <memory>

#include "console.h"

namespace mkd {

class ConsoleHost {
 public:
  ConsoleHost();
  ~ConsoleHost();
  ConsoleHost(const ConsoleHost&) = delete;
  ConsoleHost& operator=(const ConsoleHost&) = delete;

  Console& console();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkd
