// A session module that hands off to MKD1.SMD, which the reliability test
// makes a copy of this module: every session starts the next one, and
// none ever returns, until the console refuses another.
#include "session_module.hpp"

namespace {

void Run(mkd::session::SessionConsole& console) { console.HandOffToModule("MKD1.SMD"); }

}  // namespace

MKD_SESSION_MODULE(Run)
