#include "diagnostic_log.h"

#include "environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mkd {

DiagnosticLog::DiagnosticLog(std::string_view path) {
  if (path.empty()) return;
  const std::string name(path);
  // O_NONBLOCK: a FIFO nobody reads must not stop the program at its start
  // (the open fails with ENXIO instead), and a full one loses lines rather
  // than stalling a thread. It changes nothing for a regular file.
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    open_problem_ = name + ": " + std::strerror(errno);
    return;
  }
  fd_ = fd;
  start_ = std::chrono::steady_clock::now();
  Note("log", "malkoridan-menu, process " + std::to_string(::getpid()));
}

DiagnosticLog::~DiagnosticLog() {
  if (fd_ >= 0) ::close(fd_);
}

void DiagnosticLog::Note(std::string_view topic, std::string_view text) const {
  if (fd_ < 0) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  const int stamp_length = std::snprintf(stamp, sizeof stamp, "%8.3f ", seconds);
  std::string line;
  line.reserve(static_cast<std::size_t>(stamp_length) + topic.size() + text.size() + 3);
  line.append(stamp, static_cast<std::size_t>(stamp_length));
  line += topic;
  line += ": ";
  line += text;
  line += '\n';
  WriteWholeOrDrop(fd_, line);
}

const DiagnosticLog& ProcessLog() {
  // Never destroyed: exit() (a module's own) runs the static destructors
  // while the key and tone threads may still note something, and a
  // descriptor closed there could be another file's by then. The kernel
  // closes it with the process.
  static const DiagnosticLog* const log = new DiagnosticLog(ProcessEnvironment().Value(EnvVar::MalkoridanLog));
  return *log;
}

std::string EscapedBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x1B) {
      out += "\\e";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace mkd
