/*
 * Turns a failure code and the facts known about it into one line of text, and writes such a line
 * to stderr. HandOffSubject gathers the facts, FailureMessage picks the wording from them alone,
 * and WriteStderrLine does the escaping, so a composed message may still hold raw control bytes.
 */
#include "services/failure_message.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/escaped_text.h"
#include "core/failure.h"
#include "platform/diagnostic_log.h"

namespace mkd {
namespace {

// Doubles the buffer from 256 bytes while getcwd reports ERANGE; a failure at 1 MiB, or any other
// error, gives an empty string, and the message then names no directory.
std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

FailureSubject HandOffSubject(std::string_view path, PathKind kind, const char* cause) {
  FailureSubject subject;
  subject.file = std::string(path);
  if (!path.starts_with('/')) subject.directory = CurrentDirectory();
  subject.kind = kind;
  subject.cause = cause;
  return subject;
}

void WriteStderrLine(std::string_view text) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = terminal ? "\r\n" : "";
  line += "malkoridan-menu: ";
  line += EscapedForTerminal(text);  // names and words from outside: a directory may be named ESC [ 2 J
  // Appended after the escaping, which would otherwise turn this sequence into visible text.
  if (terminal) line += "\x1b[K";    // EL
  line += '\n';
  WriteWholeOrDrop(STDERR_FILENO, line);
}

std::string FailureMessage(int code, const FailureSubject& subject) {
  const std::string words(WordsOfFailure(code));
  if (code == kErrorIllegalCall && !subject.call.empty()) {
    return (subject.file.empty() ? std::string() : subject.file + ": ") + subject.call;
  }
  if (subject.file.empty()) {
    if (code == kErrorIllegalCall) return words + " (error 5)";
    return "error " + std::to_string(code);
  }
  const std::string& file = subject.file;
  if (subject.cause != nullptr) return file + ": " + subject.cause;
  // Carries its own leading space, so an absolute path, which has no directory, simply drops the
  // phrase.
  const std::string in = subject.directory.empty() ? std::string() : " in " + subject.directory;
  switch (code) {
    case kErrorFileNotFound: return file + ": " + words + in;
    case kErrorPathNotFound: return file + ": " + words + (in.empty() ? "" : " (looked up" + in + ")");
    case kErrorAccessDenied:
      switch (subject.kind) {
        case PathKind::Directory: return file + ": is a directory, not a module file";
        case PathKind::Other: return file + ": not a regular file";
        case PathKind::RegularFile:
        // Leaves only the inner switch; the code's general words follow below.
        case PathKind::Unknown: break;
      }
      return file + ": " + words;
    case kErrorIllegalCall: break;
    default:
      if (!words.empty()) return file + ": " + words;
      break;
  }
  return file + ": error " + std::to_string(code);
}

}  // namespace mkd
