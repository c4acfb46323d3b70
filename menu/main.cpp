// malkoridan-menu: the start-up menu of the tutorial. It takes no command
// line and reads no configuration.
#include <unistd.h>

#include <string>

#include "host/console_host.h"
#include "menu_program.h"
#include "terminal/terminal.h"

int main() {
  // Before anything opens a descriptor of its own.
  mkd::ReserveStandardDescriptors();
  try {
    mkd::ConsoleHost host(mkd::ProcessEnvironment());
    mkd::MenuProgram menu(host.Services());
    menu.Run();
  } catch (const mkd::StartRefused& refused) {
    // The terminal has been given back by now; one line says why.
    const std::string line = "malkoridan-menu: " + refused.reason + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
}
