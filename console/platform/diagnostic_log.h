// The opt-in diagnostic log: what the program chose and why, for the user
// whose terminal does something unexpected ("F2 does nothing").
//
// MALKORIDAN_LOG names a file; the program appends to it the colour and
// erase modes it chose, the terminal's size and start-up replies, the sound
// back-end and why, the shape of key sequences it dropped as unknown, and
// the plain words of a failure report. When the variable is unset or empty
// no file is opened and nothing is written. A file that cannot be opened
// leaves the log off and the program runs as ever; the orderly end says why
// on stderr.
//
// The path often lies in a directory others can write to (/tmp), and the
// program may run as root: a symbolic link there is never followed, and an
// existing file is used only when it is a regular file of the user running
// the program with no other name (no hard link planted to a file of
// someone else); otherwise the file is created new, 0600.
//
// One line per note: seconds since the start, a topic, the text
//   "   0.012 colour: 24-bit (TERM=xterm-256color COLORTERM=truecolor)"
// The topic and the text are escaped as EscapedBytes() does, so an outside
// string in them (TERM, a directory's name) writes no control byte into the
// log. Each line goes out in one write() on a descriptor opened with
// O_APPEND, so notes from the program, key and tone threads never
// interleave and a log shared by two runs stays line by line. Notes are
// cheap to skip: callers test On() before composing a text.
//
// A run writes at most kMaxBytes of lines; the line that would pass the
// bound is replaced by one saying so, and the log is off from then on. A
// write never ends the process: SIGXFSZ (a file-size limit) is blocked
// around it and the one it raised taken back, and EFBIG turns the log off.
// What the log could not write is said on stderr at the orderly end
// (EndReport()).
//
// The log is process-wide (ProcessLog()): the layers that note things share
// nothing else, and it is write-only, so no state flows through it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mkd {

class DiagnosticLog {
 public:
  // Bytes of lines one run writes at most: some thousand times what a run
  // notes, and far less than a flood of unknown input would make.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 20;

  // Off.
  DiagnosticLog() = default;
  // Opens `path` for appending (close-on-exec, never the controlling
  // terminal, never waiting for a FIFO's reader, never through a symbolic
  // link; created new, 0600, when nothing is there); off when `path` is
  // empty, the open fails or what is there may not be written to.
  explicit DiagnosticLog(std::string_view path);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  bool On() const { return fd_ >= 0 && !stopped_.load(std::memory_order_relaxed); }
  // The path asked for and why it could not be opened ("" when the log is on
  // or was never asked for), as "PATH: reason".
  const std::string& OpenProblem() const { return open_problem_; }
  // What the end tells the user about the log, "" when it has nothing to
  // say: that it could not be opened, that it stopped at the file-size
  // limit, that lines were lost (a full disk).
  std::string EndReport() const;

  // One line; nothing when off. A write that fails (disk full) loses the
  // line, never holds up the program; the loss is counted for EndReport().
  void Note(std::string_view topic, std::string_view text) const;

 private:
  void Stop() const { stopped_.store(true, std::memory_order_relaxed); }

  int fd_ = -1;
  std::chrono::steady_clock::time_point start_{};
  std::string path_;
  std::string open_problem_;
  mutable std::atomic<std::uint64_t> reserved_bytes_{0};  // bytes of lines this run has handed out
  mutable std::atomic<bool> stopped_{false};
  mutable std::atomic<bool> file_size_limit_{false};  // stopped by EFBIG
  mutable std::atomic<std::uint32_t> lost_lines_{0};
  mutable std::atomic<int> first_loss_errno_{0};
};

// The process's log, opened from MALKORIDAN_LOG at the first call: the
// environment is read then and never again. It is never destroyed: a module
// that ends with exit() runs the static destructors while other threads may
// still note things, and a closed descriptor could by then name another file.
const DiagnosticLog& ProcessLog();

// Bytes as a person can read them in a log: printable ASCII as it is, ESC
// as \e, other controls and bytes above 0x7E as \xHH, the backslash doubled.
std::string EscapedBytes(std::string_view bytes);

// Writes `bytes` to `fd` whole, again after an interrupting signal; from the
// first write that fails or takes nothing, the rest is lost. The failure
// report's line on stderr goes out so: it may not hold up or fail the
// program. Inline, as the browser build compiles the failure report without
// this layer's sources.
inline void WriteWholeOrDrop(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace mkd
