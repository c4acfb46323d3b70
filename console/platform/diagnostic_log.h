// The opt-in diagnostic log: what the program chose and why, for the user
// whose terminal does something unexpected ("F2 does nothing").
//
// MALKORIDAN_LOG names a file; the program appends to it the colour and
// erase modes it chose, the terminal's size and start-up replies, the sound
// back-end and why, key sequences it dropped as unknown, and the plain words
// of a failure report. When the variable is unset or empty no file is opened
// and nothing is written. A file that cannot be opened leaves the log off
// and the program runs as ever; the orderly end says why on stderr.
//
// One line per note: seconds since the start, a topic, the text
//   "   0.012 colour: 24-bit (TERM=xterm-256color COLORTERM=truecolor)"
// Each line goes out in one write() on a descriptor opened with O_APPEND, so
// notes from the program, key and tone threads never interleave and a log
// shared by two runs stays line by line. Notes are cheap to skip: callers
// test On() before composing a text.
//
// The log is process-wide (ProcessLog()): the layers that note things share
// nothing else, and it is write-only, so no state flows through it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace mkd {

class DiagnosticLog {
 public:
  // Off.
  DiagnosticLog() = default;
  // Opens `path` for appending (created 0600, close-on-exec, never the
  // controlling terminal, never waiting for a FIFO's reader); off when `path`
  // is empty or the open fails.
  explicit DiagnosticLog(std::string_view path);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  bool On() const { return fd_ >= 0; }
  // The path asked for and why it could not be opened ("" when the log is on
  // or was never asked for), as "PATH: reason".
  const std::string& OpenProblem() const { return open_problem_; }

  // One line; nothing when off. A write that fails (disk full, a FIFO whose
  // reader is slow) loses the line, never holds up the program.
  void Note(std::string_view topic, std::string_view text) const;

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_{};
  std::string open_problem_;
};

// The process's log, opened from MALKORIDAN_LOG at the first call: the
// environment is read then and never again. It is never destroyed, so it
// writes to its own file up to the last moment of the process.
const DiagnosticLog& ProcessLog();

// Bytes as a person can read them in a log: printable ASCII as it is, ESC
// as \e, other controls and bytes above 0x7E as \xHH, the backslash doubled.
std::string EscapedBytes(std::string_view bytes);

// Writes `bytes` to `fd` whole, again after an interrupting signal; from the
// first write that fails or takes nothing, the rest is lost. The log's lines
// and the failure report's line on stderr go out so: neither may hold up or
// fail the program. Inline, as the browser build compiles the failure report
// without this layer's sources.
inline void WriteWholeOrDrop(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace mkd
