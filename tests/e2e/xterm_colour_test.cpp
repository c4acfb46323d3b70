// The menu in a real xterm on a virtual X display (Xvfb), with no COLORTERM
// in the environment, as xterm itself leaves it: the start-up query must find
// out from xterm that it draws 24-bit colour, so the screen's pixels are the
// PC's own blue #0000AA and light grey #AAAAAA, not xterm's palette (blue2
// #0000EE, gray90 #E5E5E5). The screen is read back with xwd.
//
// Skipped, with the reason, only when Xvfb, xterm or xwd is missing or
// cannot start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kMenuProgram = MKD_MENU_PROGRAM;

std::optional<fs::path> InPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A child process, ended (SIGTERM, then SIGKILL) and reaped when it goes.
class Child {
 public:
  // `keep_fd` stays open in the child; stdout goes to `stdout_fd` when set.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1,
        int stdout_fd = -1) {
    const mkd::ExecStrings args(argv);
    const mkd::ExecStrings envp(env);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A harness may have left these ignored, and exec would keep that.
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGXFSZ, SIG_DFL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(stdout_fd >= 0 ? stdout_fd : null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execve(args.Get()[0], args.Get(), envp.Get());
      ::_exit(127);
    }
  }
  ~Child() {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && Running(); ++i) std::this_thread::sleep_for(20ms);
    if (Running()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::vector<std::string> EnvironmentWithout(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind(name + "=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) env.push_back(entry);
  }
  return env;
}

// Reads `fd` to its end, or until `limit` has passed.
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string bytes;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::uint32_t Big32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The number of pixels of each colour (0xRRGGBB) in an xwd dump of a
// 24-bit TrueColor screen; empty when the dump is not one.
std::map<std::uint32_t, long> ColourCounts(const std::string& xwd) {
  std::map<std::uint32_t, long> counts;
  if (xwd.size() < 100) return counts;
  // The header is 25 big-endian words, whatever the machine.
  constexpr std::size_t kWord = 4;
  const std::uint32_t header_size = Big32(xwd, 0);
  const std::uint32_t width = Big32(xwd, 4 * kWord);
  const std::uint32_t height = Big32(xwd, 5 * kWord);
  const std::uint32_t byte_order = Big32(xwd, 7 * kWord);  // of the pixels: 0 LSB first
  const std::uint32_t bits_per_pixel = Big32(xwd, 11 * kWord);
  const std::uint32_t bytes_per_line = Big32(xwd, 12 * kWord);
  const std::uint32_t red_mask = Big32(xwd, 14 * kWord);
  const std::uint32_t green_mask = Big32(xwd, 15 * kWord);
  const std::uint32_t blue_mask = Big32(xwd, 16 * kWord);
  const std::uint32_t colours = Big32(xwd, 19 * kWord);
  const std::size_t data = header_size + static_cast<std::size_t>(colours) * 12;
  if (bits_per_pixel != 32 || red_mask != 0xFF0000 || green_mask != 0xFF00 || blue_mask != 0xFF ||
      xwd.size() < data + static_cast<std::size_t>(bytes_per_line) * height) {
    return counts;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = data + static_cast<std::size_t>(y) * bytes_per_line + static_cast<std::size_t>(x) * 4;
      std::uint32_t pixel = 0;
      for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(xwd[at + static_cast<std::size_t>(byte_order == 0 ? 3 - i : i)]);
        pixel = pixel << 8 | byte;
      }
      ++counts[pixel & 0xFFFFFF];
    }
  }
  return counts;
}

std::string Describe(const std::map<std::uint32_t, long>& counts) {
  std::vector<std::pair<long, std::uint32_t>> by_count;
  by_count.reserve(counts.size());
  for (const auto& [colour, count] : counts) by_count.emplace_back(count, colour);
  std::sort(by_count.rbegin(), by_count.rend());
  std::ostringstream out;
  for (std::size_t i = 0; i < by_count.size() && i < 8; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "#%06X: %ld  ", by_count[i].second, by_count[i].first);
    out << text;
  }
  return out.str();
}

constexpr std::uint32_t kPcBlue = 0x0000AA;
constexpr std::uint32_t kPcGrey = 0xAAAAAA;
constexpr std::uint32_t kXtermBlue = 0x0000EE;  // xterm's colour 4, blue2
constexpr std::uint32_t kXtermGrey = 0xE5E5E5;  // xterm's colour 7, gray90
// Far fewer pixels than the menu's blue frame and grey text hold with any
// font; a screen still being painted may hold some.
constexpr long kEnoughPixels = 500;

TEST(XtermColours, PcBlueAndGreyWithoutColorterm) {
  const auto xvfb = InPath("Xvfb");
  const auto xterm = InPath("xterm");
  const auto xwd = InPath("xwd");
  if (!xvfb || !xterm || !xwd) GTEST_SKIP() << "needs Xvfb, xterm and xwd (tools/install-deps.sh installs them)";

  // Xvfb picks a free display itself and says which: no clash with another
  // test's display.
  int display_pipe[2];
  ASSERT_EQ(::pipe2(display_pipe, O_CLOEXEC), 0);
  Child server(
      {xvfb->string(), "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
      EnvironmentWithout("COLORTERM"), display_pipe[1]);
  ::close(display_pipe[1]);
  std::string number = ReadAll(display_pipe[0], 10s);
  ::close(display_pipe[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() || !server.Running()) GTEST_SKIP() << "Xvfb could not start a display";
  const std::string display = ":" + number;

  std::vector<std::string> env = EnvironmentWithout("COLORTERM");
  env.push_back("DISPLAY=" + display);
  const fs::path dir = fs::temp_directory_path() / ("mkd-xterm-colour-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The fixed bitmap font draws without antialiasing: glyph pixels are the
  // cell's colours exactly. No border or scroll bar, so the window is the
  // 80 x 25 cells and xterm's own background shows nowhere but its 2-pixel
  // inner border.
  Child terminal({xterm->string(), "-display", display, "-geometry", "80x25+0+0", "-fn", "fixed", "+sb", "-bw", "0",
                  "-e", "sh", "-c", "cd \"$0\" && exec \"$1\"", dir.string(), kMenuProgram},
                 env);

  std::map<std::uint32_t, long> counts;
  const auto deadline = Clock::now() + 30s;
  bool painted = false;
  while (Clock::now() < deadline) {
    if (!terminal.Running()) break;
    int shot[2];
    ASSERT_EQ(::pipe2(shot, O_CLOEXEC), 0);
    {
      Child grab({xwd->string(), "-display", display, "-root", "-silent"}, env, -1, shot[1]);
      ::close(shot[1]);
      counts = ColourCounts(ReadAll(shot[0], 10s));
      ::close(shot[0]);
    }
    const bool enough = counts[kPcBlue] > kEnoughPixels && counts[kPcGrey] > kEnoughPixels;
    const bool wrong = counts[kXtermBlue] > kEnoughPixels || counts[kXtermGrey] > kEnoughPixels;
    if (enough || wrong) {
      // Once something is drawn, a last picture after the paint has settled.
      if (painted) break;
      painted = true;
    }
    std::this_thread::sleep_for(300ms);
  }
  fs::remove_all(dir);
  if (!painted && counts.empty()) GTEST_SKIP() << "xterm could not start on " << display;

  EXPECT_GT(counts[kPcBlue], kEnoughPixels) << Describe(counts);
  EXPECT_GT(counts[kPcGrey], kEnoughPixels) << Describe(counts);
  EXPECT_EQ(counts[kXtermBlue], 0) << "xterm's palette blue: " << Describe(counts);
  EXPECT_EQ(counts[kXtermGrey], 0) << "xterm's palette grey: " << Describe(counts);
}

}  // namespace
