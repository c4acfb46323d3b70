// The menu in a browser tab: the same program as on a terminal, on the
// browser host. The page starts it on a thread of its own.
#include "browser_host.h"
#include "menu_program.h"

int main() {
  mkd::BrowserHost host;
  mkd::MenuProgram menu(host.Services());
  menu.Run();
}
