// The failure report's plain words, for every code a report can carry.
#include "services/failure_message.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/escaped_text.h"
#include "modules/module_loader.h"
#include "scratch_dir.h"

namespace mkd {
namespace {

// A row is compared with the whole sentence, so name, directory part and wording are all checked.
// One code can have several wordings, chosen by the path's kind: 75 reads as permission denied for
// a regular file, but as a directory or not a regular file for the other two kinds.
TEST(FailureMessageTest, EveryCodeInPlainWords) {
  // The name is relative, so the directory counts: the rows for 53 and 76 print it, the others
  // expect the name alone.
  const FailureSubject relative{"MKD3.SMD", "/home/user/tutorial", PathKind::Unknown};
  struct Case {
    int code;
    PathKind kind;
    const char* words;
  };
  const Case cases[] = {
      {53, PathKind::Unknown, "MKD3.SMD: no such file in /home/user/tutorial"},
      {76, PathKind::Unknown, "MKD3.SMD: a directory on its path does not exist (looked up in /home/user/tutorial)"},
      {67, PathKind::RegularFile, "MKD3.SMD: cannot be opened: too many files are open"},
      {75, PathKind::RegularFile, "MKD3.SMD: permission denied"},
      {75, PathKind::Directory, "MKD3.SMD: is a directory, not a module file"},
      {75, PathKind::Other, "MKD3.SMD: not a regular file"},
      {7, PathKind::RegularFile, "MKD3.SMD: not enough memory to load it"},
      {51, PathKind::RegularFile, "MKD3.SMD: the system refused to open or read it"},
      {71, PathKind::RegularFile, "MKD3.SMD: its device or the file is busy, or not ready"},
      {72, PathKind::RegularFile, "MKD3.SMD: read error on its device"},
      {70, PathKind::RegularFile, "MKD3.SMD: its medium is write-protected"},
      {57, PathKind::Other, "MKD3.SMD: its device failed or does not exist"},
      {206, PathKind::RegularFile, "MKD3.SMD: not a session module"},
      {205, PathKind::RegularFile, "MKD3.SMD: made for another version of this program"},
      {204, PathKind::RegularFile, "MKD3.SMD: needs a processor feature this machine does not have"},
      {203, PathKind::RegularFile, "MKD3.SMD: built against another module interface (its compatibility mark differs)"},
      {258, PathKind::RegularFile, "MKD3.SMD: too large for the memory this program may use"},
      {999, PathKind::RegularFile, "MKD3.SMD: error 999"},
  };
  for (const Case& c : cases) {
    // Working on a copy keeps relative unchanged for the cause check further down.
    FailureSubject subject = relative;
    subject.kind = c.kind;
    EXPECT_EQ(FailureMessage(c.code, subject), c.words) << c.code;
  }
  // An absolute name needs no directory; a failure that is no hand-off
  // names no file.
  EXPECT_EQ(FailureMessage(53, {"/opt/m/MKD3.SMD", "", PathKind::Unknown}), "/opt/m/MKD3.SMD: no such file");
  // An empty subject puts no name in front. Code 5 has words even then, but 258 falls back to its
  // bare number, although the table gives it words when a file is named.
  EXPECT_EQ(FailureMessage(5, {}), "an operation was given a value out of range (error 5)");
  EXPECT_EQ(FailureMessage(258, {}), "error 258");
  // The loader's own words win where the code alone would mislead.
  FailureSubject no_proc = relative;
  no_proc.cause = "/proc is not mounted: the code cannot be loaded";
  EXPECT_EQ(FailureMessage(51, no_proc), "MKD3.SMD: /proc is not mounted: the code cannot be loaded");
}

// No code the loader maps a system error to falls through to "error N".
TEST(FailureMessageTest, NoFileErrorIsLeftWithoutWords) {
  const FailureSubject subject{"MKD1.SMD", "/d", PathKind::RegularFile};
  for (int error_number = 1; error_number < 134; ++error_number) {
    const int code = CodeOfFileError(error_number);
    // The text compared against is the exact fallback, in the form of the row for 999, so a code
    // without words of its own makes this fail.
    EXPECT_NE(FailureMessage(code, subject), "MKD1.SMD: error " + std::to_string(code))
        << "errno " << error_number << " gives code " << code;
  }
}

// The words of a failed hand-off say of the path what the loader saw when it
// opened it; a relative name was looked up in the current directory.
TEST(FailureMessageTest, TheSubjectOfAHandOffIsWhatTheLoaderSawAtThePath) {
  const ScratchDir scratch("mkd-subject");
  const std::filesystem::path device = scratch.Path() / "NULL.DEV";
  std::filesystem::create_symlink("/dev/null", device);
  ModuleLoader loader;
  const auto subject_of = [&loader](const std::string& name) {
    const ModuleLoader::Result r = loader.Prepare(name, {});
    return HandOffSubject(r.path, r.kind, r.failure.cause);
  };
  const FailureSubject dir = subject_of("/tmp/.");
  EXPECT_EQ(dir.kind, PathKind::Directory);
  EXPECT_EQ(dir.directory, "");
  const FailureSubject missing = subject_of("NO-SUCH-MODULE.SMD");
  EXPECT_EQ(missing.kind, PathKind::Unknown);
  EXPECT_FALSE(missing.directory.empty());
  EXPECT_EQ(subject_of(device.string()).kind, PathKind::Other);
}

// Outside strings on a terminal: what a terminal could act on is written
// out, a name in any script stays readable.
TEST(EscapedForTerminalTest, ControlsAndBrokenUtf8WrittenOutPrintableKept) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"/home/user/tutorial", "/home/user/tutorial"},
      {"\x1b]0;owned\a\x1b[2J", "\\e]0;owned\\x07\\e[2J"},  // retitles and clears, raw
      {std::string("a\0b\r\n\x7f", 6), "a\\x00b\\x0D\\x0A\\x7F"},
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},  // U+009B, the one-byte CSI of some terminals
      {"\x9b"
       "2J",
       "\\x9B2J"},  // the same as a lone byte, not UTF-8
      {"\xc3\x9c"
       "bung \xe2\x86\x92 \xf0\x9f\x8e\xb5",
       "\xc3\x9c"
       "bung \xe2\x86\x92 \xf0\x9f\x8e\xb5"},
      {"\xc0\xaf \xed\xa0\x80 \xe2\x86", "\\xC0\\xAF \\xED\\xA0\\x80 \\xE2\\x86"},  // overlong, surrogate, cut
      {"back\\slash", "back\\\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedForTerminal(c.text), c.shown) << c.shown;
}

// The stderr line after a failure names the current directory: a directory
// named to retitle the window and clear the screen shows as text.
TEST(FailureMessageTest, TheStderrLineEscapesWhatItNames) {
  char path[] = "/tmp/mkd-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const FailureSubject subject{"MKD3.SMD", "/home/\x1b]0;owned\a\x1b[2J", PathKind::Unknown};
  WriteStderrLine(FailureMessage(53, subject));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written(256, '\0');
  written.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(file, written.data(), written.size(), 0))));
  ::close(file);
  ::unlink(path);
  EXPECT_EQ(written, "malkoridan-menu: MKD3.SMD: no such file in /home/\\e]0;owned\\x07\\e[2J\n");
}

}  // namespace
}  // namespace mkd
