// The diagnostic log: off unless asked for, one stamped line per note,
// appended, and a file that cannot be opened only switches it off.
#include "diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;

class DiagnosticLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines(const fs::path& path) const {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  const ScratchDir scratch_{"mkd-log"};
  const fs::path dir_ = scratch_.Path();
};

TEST_F(DiagnosticLogTest, OffWithoutAPath) {
  const DiagnosticLog log{std::string_view()};
  EXPECT_FALSE(log.On());
  EXPECT_EQ(log.OpenProblem(), "");
  log.Note("topic", "text");  // nothing to write to, nothing happens
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DiagnosticLogTest, NotesAreStampedLinesAppendedAfterWhatWasThere) {
  const fs::path path = dir_ / "menu.log";
  std::ofstream(path) << "an earlier run\n";
  {
    const DiagnosticLog first(path.string());
    const DiagnosticLog second(path.string());  // another run at the same time
    ASSERT_TRUE(first.On());
    first.Note("colour mode", "24-bit");
    second.Note("keys", "dropped as unknown, in input " + EscapedBytes("\x1b[99~"));
    first.Note("sound", "using terminal bell");
  }
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_NE(lines[1].find(" log: malkoridan-menu, process " + std::to_string(::getpid())), std::string::npos);
  EXPECT_NE(lines[2].find(" log: malkoridan-menu, process "), std::string::npos);
  EXPECT_EQ(lines[3].substr(8), " colour mode: 24-bit");
  EXPECT_EQ(lines[4].substr(8), " keys: dropped as unknown, in input \\e[99~");
  EXPECT_EQ(lines[5].substr(8), " sound: using terminal bell");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i][4], '.') << lines[i];  // "   0.000": seconds since the log was opened
  }
  // A file the log creates is the user's alone: it holds what the terminal
  // replied and bytes that were typed.
  struct stat st {};
  const fs::path fresh = dir_ / "fresh.log";
  { const DiagnosticLog log(fresh.string()); }
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The program goes on whatever the path names; the problem is kept for the
// end's stderr line.
TEST_F(DiagnosticLogTest, APathThatCannotBeOpenedLeavesItOff) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string problem;
  };
  const Case cases[] = {
      {dir_ / "no-such-dir" / "log", (dir_ / "no-such-dir" / "log").string() + ": No such file or directory"},
      {dir_, dir_.string() + ": Is a directory"},
      {fifo, fifo.string() + ": No such device or address"},  // nobody reads it: no wait
  };
  for (const Case& c : cases) {
    const DiagnosticLog log(c.path.string());
    EXPECT_FALSE(log.On()) << c.path;
    EXPECT_EQ(log.OpenProblem(), c.problem);
    log.Note("topic", "text");
  }
}

TEST(EscapedBytesTest, ReadableInALog) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1bOQ", "\\eOQ"},
      {"\x1b[12;5~", "\\e[12;5~"},
      {std::string("a\0\r\x7f\xff", 5), "a\\x00\\x0D\\x7F\\xFF"},
      {"back\\slash", "back\\\\slash"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedBytes(c.bytes), c.shown);
}

// The process's log outlives exit(): a module's exit() runs the static
// destructors while the key or tone thread may still note something, and a
// descriptor the log had closed there is the next file's. The child notes a
// line after the destructors, with a file opened just before.
char g_other_path[512];

TEST_F(DiagnosticLogTest, TheProcessLogKeepsItsFileThroughExit) {
  ScratchDir dir{"mkd-log"};
  const fs::path log = dir.Path() / "log";
  const fs::path other = dir.Path() / "other";
  ASSERT_LT(other.string().size(), sizeof g_other_path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    other.string().copy(g_other_path, sizeof g_other_path - 1);
    setenv("MALKORIDAN_LOG", log.c_str(), 1);
    // Registered before the log is made: it runs after whatever the log's
    // making registers for exit().
    std::atexit([] {
      if (::open(g_other_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0) _exit(2);
      ProcessLog().Note("late", "after the destructors");
    });
    if (!ProcessLog().On()) _exit(3);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::file_size(other), 0u) << "the log wrote into another file";
  const std::vector<std::string> lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("late: after the destructors"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace mkd
