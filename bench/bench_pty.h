// A program in a pseudo-terminal whose other end is libvterm, for timing.
//
// Unlike the end-to-end harness, this one keeps every byte the program wrote
// with the time it arrived, and spends as little as it can between a read()
// and the next poll(): a timed wait checks a cheap predicate after each read
// and never sleeps. The terminal's replies to the program's queries (cursor
// position, device attributes) are written back at once, as a terminal would.
//
// One process per PtyProcess; several can be pumped together through
// MasterFd() and ReadAvailable().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vterm_screen.h"

namespace mkd::bench {

using Clock = std::chrono::steady_clock;

struct PtyOptions {
  int rows = 25;
  int cols = 80;
  std::vector<std::string> env;  // "NAME=value", the whole environment
  std::string working_dir;       // empty: the current one
  int pass_fd = -1;              // inherited by the program as fd 3
  // false: the DCS answers (DECRQSS, XTGETTCAP, XTVERSION) are not sent
  // back, as from a terminal that tells nothing of its colours.
  bool answer_strings = true;
};

// One cell as libvterm holds it, colours resolved to RGB.
struct GridCell {
  std::uint32_t code_point = ' ';
  std::uint32_t fg = 0;  // 0xRRGGBB
  std::uint32_t bg = 0;
  bool blink = false;
  bool bold = false;
  bool reverse = false;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<GridCell> cells;
  int cursor_row = 0;  // 1-based
  int cursor_col = 0;
  bool cursor_visible = true;
  const GridCell& At(int row, int col) const { return cells[(row - 1) * cols + (col - 1)]; }
};

// The first difference of the top-left `rows` x `cols` of two grids, the
// cursor included; empty when they agree.
std::string CompareGrids(const Grid& a, const Grid& b, int rows, int cols);

// libvterm set up as the measured programs' terminal: bold shows the bright
// colour, default colours unlike any PC colour, the sixteen ANSI colours
// showing the VGA values (so both colour modes give the same cells).
VtermOptions PcTerminal();

// The whole screen, colours resolved to RGB and reverse video applied.
Grid Snapshot(const VtermScreen& screen);

class PtyProcess {
 public:
  // Forks and execs argv[0] (a path) on a new pty. StartTime() is taken
  // right before fork().
  static std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv, const PtyOptions& options);
  ~PtyProcess();  // SIGKILL and reap when still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  int MasterFd() const { return master_fd_; }
  Clock::time_point StartTime() const { return start_; }

  // Reads what is there now, feeds the emulator, answers its queries.
  // Returns the number of bytes read.
  std::size_t ReadAvailable();
  // Waits until `done()` holds, checked after every read; false on timeout
  // or when the program ended first.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Reads until nothing arrives for `quiet`; false on timeout.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

  void Send(std::string_view bytes);
  // The pty's size (the kernel signals SIGWINCH) and the emulator's.
  void Resize(int rows, int cols);

  const std::string& Output() const { return output_; }
  std::size_t BytesRead() const { return output_.size(); }
  Clock::time_point LastByteTime() const { return last_byte_; }
  VtermScreen& Screen() { return *screen_; }
  bool Exited();
  Clock::time_point ExitTime() const { return exit_time_; }
  void Kill();

 private:
  PtyProcess() = default;

  std::unique_ptr<VtermScreen> screen_;
  bool answer_strings_ = true;
  int master_fd_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point start_{};
  Clock::time_point last_byte_{};
  Clock::time_point exit_time_{};
  std::string output_;
};

}  // namespace mkd::bench
