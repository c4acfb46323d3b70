// The diagnostic log: off unless asked for, one stamped line per note,
// appended, escaped and bounded; a file that cannot be opened, or that is
// not the user's own, only switches it off; no write ends the program.
#include "platform/diagnostic_log.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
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
#include <thread>
#include <vector>

#include "host/host_log.h"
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
    second.Note("keys", "TERM=\x1b]0;owned\a\x1b[2J");  // an outside string: written escaped
    first.Note("sound", "using terminal bell");
  }
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_NE(lines[1].find(" log: malkoridan-menu, process " + std::to_string(::getpid())), std::string::npos);
  EXPECT_NE(lines[2].find(" log: malkoridan-menu, process "), std::string::npos);
  EXPECT_EQ(lines[3].substr(8), " colour mode: 24-bit");
  EXPECT_EQ(lines[4].substr(8), " keys: TERM=\\e]0;owned\\x07\\e[2J");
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
// end's stderr line. The path may lie in a directory others write to, and
// the program may run as root: whatever someone planted there is not
// written to, and nothing is made where a link points.
TEST_F(DiagnosticLogTest, APathThatCannotBeOpenedOrIsNotTheUsersOwnFileLeavesItOff) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path read_fifo = dir_ / "read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const fs::path victim = dir_ / "victim";  // a file only its owner may change
  std::ofstream(victim) << "private\n";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "made-through-link").c_str(), (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), (dir_ / "hard-link").c_str()), 0);
  const fs::path others = dir_ / "others";  // someone else's file, writable by us
  std::ofstream(others) << "theirs\n";
  const bool chowned = ::chown(others.c_str(), 65534, 65534) == 0;
  struct Case {
    fs::path path;
    std::string problem;
  };
  std::vector<Case> cases = {
      {dir_ / "no-such-dir" / "log", (dir_ / "no-such-dir" / "log").string() + ": No such file or directory"},
      {dir_, dir_.string() + ": Is a directory"},
      {fifo, fifo.string() + ": No such device or address"},  // nobody reads it: no wait
      {read_fifo, read_fifo.string() + ": not a regular file"},
      {dir_ / "link", (dir_ / "link").string() + ": a symbolic link, not followed"},
      {dir_ / "dangling", (dir_ / "dangling").string() + ": a symbolic link, not followed"},
      {dir_ / "hard-link", (dir_ / "hard-link").string() + ": has other names (hard links)"},
  };
  if (chowned && ::geteuid() != 65534) cases.push_back({others, others.string() + ": owned by another user"});
  for (const Case& c : cases) {
    const DiagnosticLog log(c.path.string());
    EXPECT_FALSE(log.On()) << c.path;
    EXPECT_EQ(log.OpenProblem(), c.problem);
    EXPECT_EQ(log.EndReport(), c.problem + "; no log written");
    log.Note("topic", "text");
  }
  ::close(reader);
  EXPECT_EQ(Lines(victim), std::vector<std::string>{"private"});
  EXPECT_FALSE(fs::exists(dir_ / "made-through-link"));
  if (chowned) {
    EXPECT_EQ(Lines(others), std::vector<std::string>{"theirs"});
  }
}

// A run writes at most kMaxBytes: the line that would pass the bound is
// replaced by one saying so, and nothing follows it.
TEST_F(DiagnosticLogTest, ARunsLinesStopAtTheBoundWithOneLineSayingSo) {
  const fs::path path = dir_ / "menu.log";
  const DiagnosticLog log(path.string());
  const std::string text(200, 'm');
  for (std::uint64_t i = 0; i < DiagnosticLog::kMaxBytes / 200 + 10; ++i) log.Note("keys", text);
  EXPECT_FALSE(log.On());
  EXPECT_LE(fs::file_size(path), DiagnosticLog::kMaxBytes);
  const std::vector<std::string> lines = Lines(path);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines.back().substr(8),
            " log: the bound of one run's log (1048576 bytes) is reached: nothing further is noted");
  EXPECT_EQ(lines[lines.size() - 2].substr(8), " keys: " + text);
  EXPECT_EQ(log.EndReport(), "") << "the log itself said why it stopped";
}

// Under a file-size limit a log write fails with EFBIG and raises SIGXFSZ,
// whose default ends the process with the terminal raw. The log stops
// instead, from any thread, and says so at the end; the signal's
// disposition is left as it was and no SIGXFSZ is left pending.
TEST_F(DiagnosticLogTest, AFileSizeLimitStopsTheLogAndNeverEndsTheProcess) {
  const fs::path path = dir_ / "menu.log";
  struct Case {
    const char* name;
    void (*disposition)(int);
    bool other_thread;
  };
  const Case cases[] = {
      {"default, program thread", SIG_DFL, false},
      {"default, another thread", SIG_DFL, true},
      {"ignored", SIG_IGN, false},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, c.disposition);
      const rlimit small{2048, 2048};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(91);
      const DiagnosticLog log(path.string());
      const auto flood = [&] {
        for (int i = 0; i < 100; ++i) log.Note("keys", std::string(100, 'k'));
      };
      if (c.other_thread) {
        std::thread(flood).join();
      } else {
        flood();
      }
      struct sigaction now {};
      ::sigaction(SIGXFSZ, nullptr, &now);
      sigset_t pending;
      ::sigpending(&pending);
      if (now.sa_handler != c.disposition) ::_exit(92);
      if (sigismember(&pending, SIGXFSZ) == 1) ::_exit(93);
      if (log.On()) ::_exit(94);
      ::_exit(log.EndReport() == path.string() + ": the file-size limit (ulimit -f) was reached; the log stopped there"
                  ? 0
                  : 95);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": status " << status << (WIFSIGNALED(status) ? " (ended by a signal)" : "");
    EXPECT_LE(fs::file_size(path), 2048u) << c.name;
  }
}

// A full disk loses lines; the end says how many and why. The disk is a
// small tmpfs mounted in a mount namespace of a child's own.
TEST_F(DiagnosticLogTest, LinesLostOnAFullDiskAreCountedForTheEnd) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k") != 0) {
      ::_exit(77);
    }
    const DiagnosticLog log((dir_ / "menu.log").string());
    for (int i = 0; i < 200; ++i) log.Note("keys", std::string(100, 'k'));
    const std::string report = log.EndReport();
    const bool said = report.find(" lines could not be written (No space left on device)") != std::string::npos;
    ::_exit(log.On() && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to mount a tmpfs in a namespace of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What the log says of input with an unknown sequence in it: its shape,
// never the bytes typed around it (a passphrase typed into the entry).
TEST(InputShapeTest, SequencesByTheirShapeAndOtherBytesOnlyCounted) {
  struct Case {
    std::string bytes;
    std::string shape;
  };
  const Case cases[] = {
      {"\x1b[99;9~", "7 bytes: CSI with 2 parameters, final ~, 7 bytes"},
      {"hunter2\x1b[99zsecret", "18 bytes: 7 other bytes; CSI with 1 parameter, final z, 5 bytes; 6 other bytes"},
      {"\x1b[<0;12;5M", "10 bytes: CSI < with 3 parameters, final M, 10 bytes"},
      {"\x1b[?1;2$y", "8 bytes: CSI ? with 2 parameters, intermediate $, final y, 8 bytes"},
      {"\x1b[12", "4 bytes: CSI with 1 parameter, cut off after 4 bytes"},
      {"\x1bOz", "3 bytes: SS3, final z, 3 bytes"},
      {"\x1b]11;rgb:0/0/0\x1b\\pw", "18 bytes: OSC string, 16 bytes; 2 other bytes"},
      {"\x1bPpass\a", "7 bytes: DCS string, 7 bytes"},
      {"\x1bx", "2 bytes: ESC and one more byte"},
      {"\x1b", "1 byte: ESC alone"},
      // A paste: eight items listed, the rest counted.
      {std::string(9, 'a') + std::string(20, '\x1b'),
       "29 bytes: 9 other bytes; ESC and one more byte; ESC and one more byte; ESC and one more byte; ESC and one "
       "more byte; ESC and one more byte; ESC and one more byte; ESC and one more byte; 3 others"},
  };
  for (const Case& c : cases) EXPECT_EQ(InputShape(c.bytes), c.shape) << EscapedBytes(c.bytes);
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
