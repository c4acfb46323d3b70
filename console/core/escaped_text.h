// Outside strings made safe to print on a terminal.
//
// A file or directory name, a TERM value or a packer's input path can hold
// any byte; printed raw, ESC ] 0 ; ... BEL retitles the window and ESC [ 2 J
// clears the screen. Every such string goes through EscapedForTerminal()
// before it reaches a terminal or stderr.
#pragma once

#include <string>
#include <string_view>

namespace mkd {

// `text` with every byte that a terminal could act on written out: C0
// controls and DEL as \xHH (ESC as \e), the C1 controls (U+0080-U+009F) and
// bytes that are not UTF-8 as \xHH of each byte, the backslash doubled.
// Printable UTF-8 (a name in any script) is kept as it is.
std::string EscapedForTerminal(std::string_view text);

}  // namespace mkd
