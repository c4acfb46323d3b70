// malkoridan-menu: the start-up menu of the tutorial. It takes no command
// line and reads no configuration.
#include "console_host.h"
#include "menu_program.h"

int main() {
  mkd::ConsoleHost host;
  mkd::MenuProgram menu(host.console());
  menu.Run();
}
