#include "failure_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "module_format.h"
#include "module_loader.h"
#include "screen_types.h"

namespace mkd {
namespace {

// Codes of the hand-off's file steps (the loader's table of causes).
constexpr int kErrorFileNotFound = 53;
constexpr int kErrorPathNotFound = 76;
constexpr int kErrorTooManyFiles = 67;
constexpr int kErrorAccessDenied = 75;
constexpr int kErrorOtherRefusal = 51;
constexpr int kErrorDriveNotReady = 71;
constexpr int kErrorDeviceIo = 72;
constexpr int kErrorWriteProtected = 70;
constexpr int kErrorDeviceUnavailable = 57;
constexpr int kErrorOutOfPaper = 27;

// The words after "FILE: " for each code a hand-off can fail with; codes 53,
// 76 and 75 are worded below, where the directory or the path's kind counts.
struct CodeWords {
  int code;
  std::string_view words;
};
constexpr CodeWords kHandOffWords[] = {
    {kErrorTooManyFiles, "cannot be opened: too many files are open"},
    {kErrorOutOfMemory, "not enough memory to load it"},
    {kErrorOtherRefusal, "the system refused to open or read it"},
    {kErrorDriveNotReady, "its device or the file is busy, or not ready"},
    {kErrorDeviceIo, "read error on its device"},
    {kErrorWriteProtected, "its medium is write-protected"},
    {kErrorDeviceUnavailable, "its device failed or does not exist"},
    {kErrorOutOfPaper, "the printer is out of paper"},
    {kErrorNotASessionModule, "not a session module"},
    {kErrorOtherConsoleVersion, "made for another version of this program"},
    {kErrorNoCoprocessor, "needs a processor feature this machine does not have"},
    {kErrorMarkDiffers, "built against another module interface (its compatibility mark differs)"},
    {kErrorModuleTooLarge, "too large for the memory this program may use"},
};

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

FailureSubject HandOffSubject(std::string_view file) {
  FailureSubject subject;
  subject.file = std::string(file);
  if (!file.starts_with('/')) subject.directory = CurrentDirectory();
  struct stat st {};
  if (::stat(subject.file.c_str(), &st) == 0) {
    subject.kind = S_ISDIR(st.st_mode) ? PathKind::Directory
                   : S_ISREG(st.st_mode) ? PathKind::RegularFile
                                         : PathKind::Other;
  }
  return subject;
}

void WriteStderrLine(std::string_view text) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = terminal ? "\r\n" : "";
  line += "malkoridan-menu: ";
  line += text;
  if (terminal) line += "\x1b[K";  // EL
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FailureMessage(int code, const FailureSubject& subject) {
  if (subject.file.empty()) {
    if (code == kErrorIllegalCall) return "an operation was given a value out of range (error 5)";
    return "error " + std::to_string(code);
  }
  const std::string& file = subject.file;
  if (subject.cause != nullptr) return file + ": " + subject.cause;
  const std::string in = subject.directory.empty() ? std::string() : " in " + subject.directory;
  switch (code) {
    case kErrorFileNotFound:
      return file + ": no such file" + in;
    case kErrorPathNotFound:
      return file + ": a directory on its path does not exist" + (in.empty() ? "" : " (looked up" + in + ")");
    case kErrorAccessDenied:
      switch (subject.kind) {
        case PathKind::Directory: return file + ": is a directory, not a module file";
        case PathKind::Other: return file + ": not a regular file";
        case PathKind::RegularFile:
        case PathKind::Unknown: break;
      }
      return file + ": permission denied";
    default:
      break;
  }
  for (const CodeWords& row : kHandOffWords) {
    if (row.code == code) return file + ": " + std::string(row.words);
  }
  return file + ": error " + std::to_string(code);
}

}  // namespace mkd
