#include "platform/diagnostic_log.h"

#include "platform/environment.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mkd {
namespace {

// Opens what stands at `name` for appending, or creates it new; the errno
// of the refusal otherwise. O_NOFOLLOW: a link is refused, not followed;
// O_CREAT | O_EXCL: a name that appeared since the first try (a link
// planted in between) is not opened through. O_NONBLOCK: a FIFO nobody
// reads must not stop the program at its start (the open fails with ENXIO);
// it changes nothing for a regular file.
int OpenForAppending(const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    do {
      fd = ::open(name.c_str(), kFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT) return fd;
    do {
      fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Why an opened file may not be the log, or null.
const char* RefusalOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if (st.st_nlink != 1) return "has other names (hard links)";
  return nullptr;
}

// Writes the whole line, or returns the errno that stopped it. A file-size
// limit (RLIMIT_FSIZE) makes the write past it fail with EFBIG and raise
// SIGXFSZ on this thread, whose default ends the process with the terminal
// raw. Blocked here, that signal stays pending and is taken back; the
// disposition (the default, an ignore inherited, the hand-off's own) is
// never touched, so no other thread sees it change.
int WriteLine(int fd, std::string_view line) {
  sigset_t file_size_signal;
  sigemptyset(&file_size_signal);
  sigaddset(&file_size_signal, SIGXFSZ);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &file_size_signal, &previous);
  sigset_t pending;
  const bool pending_before = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  int error = 0;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EFBIG && !pending_before) {
    const timespec no_wait{};
    while (::sigtimedwait(&file_size_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

DiagnosticLog::DiagnosticLog(std::string_view path) {
  if (path.empty()) return;
  path_ = std::string(path);
  const int fd = OpenForAppending(path_);
  if (fd < 0) {
    open_problem_ = path_ + ": " + (errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno));
    return;
  }
  if (const char* refusal = RefusalOf(fd); refusal != nullptr) {
    open_problem_ = path_ + ": " + refusal;
    ::close(fd);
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
  if (!On()) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  const int stamp_length = std::snprintf(stamp, sizeof stamp, "%8.3f ", seconds);
  std::string line(stamp, static_cast<std::size_t>(stamp_length));
  line += EscapedBytes(topic);
  line += ": ";
  line += EscapedBytes(text);
  line += '\n';
  // Only the one line that passes the bound sees the bytes before it within
  // it: that line is replaced by the notice, every later one is dropped.
  // The notice has room kept for it below the bound.
  constexpr std::uint64_t kNoticeRoom = 128;
  constexpr std::uint64_t kLinesBound = kMaxBytes - kNoticeRoom;
  const std::uint64_t before = reserved_bytes_.fetch_add(line.size(), std::memory_order_relaxed);
  if (before + line.size() > kLinesBound) {
    if (before > kLinesBound) return;
    Stop();
    line.replace(static_cast<std::size_t>(stamp_length), std::string::npos,
                 "log: the bound of one run's log (" + std::to_string(kMaxBytes) +
                     " bytes) is reached: nothing further is noted\n");
  }
  const int error = WriteLine(fd_, line);
  if (error == 0) return;
  if (error == EFBIG) {
    file_size_limit_.store(true, std::memory_order_relaxed);
    Stop();
  }
  int none = 0;
  first_loss_errno_.compare_exchange_strong(none, error, std::memory_order_relaxed);
  lost_lines_.fetch_add(1, std::memory_order_relaxed);
}

std::string DiagnosticLog::EndReport() const {
  if (!open_problem_.empty()) return open_problem_ + "; no log written";
  if (file_size_limit_.load(std::memory_order_relaxed)) {
    return path_ + ": the file-size limit (ulimit -f) was reached; the log stopped there";
  }
  const std::uint32_t lost = lost_lines_.load(std::memory_order_relaxed);
  if (lost == 0) return {};
  return path_ + ": " + std::to_string(lost) + (lost == 1 ? " line" : " lines") + " could not be written (" +
         std::strerror(first_loss_errno_.load(std::memory_order_relaxed)) + ")";
}

const DiagnosticLog& ProcessLog() {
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
