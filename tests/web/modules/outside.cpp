// A module that uses a C library function outside what the browser build's
// program provides (the time functions are not among them): the browser
// refuses it at the hand-off, naming the function, where the terminal build
// runs it.
#include <ctime>

#include "session_module.hpp"

namespace {

void ShowDate(mkd::session::SessionConsole& console) {
  char date[32];
  const std::time_t now = 0;
  const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
  console.MoveCursor(2, 1);
  console.PutText(std::string_view(date, length));
}

}  // namespace

MKD_SESSION_MODULE(ShowDate)
