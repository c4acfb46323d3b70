// The failure report in plain words: the one line the program writes on
// stderr after it has given the terminal back.
//
// "Error 53  at pgm-ctr: 624" on the screen is what a PC user of these
// sessions knew; a user at a shell prompt gets "MKD3.SMD: no such file in
// /home/user/tutorial" as well, and an exit status that says the program
// failed. Composing the words is pure; what stood at the path comes from
// the loader, which looked when it opened it.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.h"

namespace mkd {

// What a failure was about. An empty `file` is a failure that is not a
// hand-off (an operation given a value out of range).
struct FailureSubject {
  std::string file;                   // the module file's name as it was opened
  std::string directory;              // where a relative name was looked up
  PathKind kind = PathKind::Unknown;  // what the loader saw at the path
  // The loader's own words where the code alone would mislead (no /proc,
  // too many modules loaded); null otherwise.
  const char* cause = nullptr;
  // Error 5: the call and why it was refused ("MoveCursor(1, 81): column out
  // of range 1..80"); `file` is then the running module's, if any.
  std::string call = {};
};

// The subject of a failed hand-off of `path` (the name as it was opened):
// what the loader saw there, its own words for the cause, and the current
// directory a relative name was looked up in.
FailureSubject HandOffSubject(std::string_view path, PathKind kind, const char* cause);

// "MKD3.SMD: no such file in /home/user/tutorial", without the program's
// name and without a line end; every code the hand-off and the operations
// can report has its own words, any other is "error N".
std::string FailureMessage(int code, const FailureSubject& subject);

// "malkoridan-menu: TEXT" as one line on stderr, once the terminal has been
// given back. There the terminal's cursor stands behind the report's text,
// so when stderr is a terminal the line starts on the next row and clears
// what the screen left to its right. `text` is written with its control
// bytes escaped (EscapedForTerminal): it holds names from outside.
void WriteStderrLine(std::string_view text);

}  // namespace mkd
