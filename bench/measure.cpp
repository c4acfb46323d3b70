// measure: every whole-process figure of the menu beside its yardstick,
// measured side by side in one run, plus the in-process figures from
// micro-benchmarks; prints one table.
//
// The machine is shared and noisy: every timed figure is a median over
// repeated runs, taken in turns with its yardstick, and judged only as a
// ratio. No absolute time is a target.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "core/cp437.h"
#include "core/key_decoder.h"
#include "core/palette.h"
#include "fewest_bytes.h"
#include "painted_menu.h"
#include "pty_child.h"
#include "vterm_screen.h"

namespace mkd::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The terminal at the other end: libvterm, answering the program's queries at
// once, every byte the program wrote kept with the time the last ones came.

using Clock = std::chrono::steady_clock;

// One cell as libvterm holds it, colours resolved to RGB.
struct GridCell {
  std::uint32_t code_point = ' ';
  std::uint32_t fg = 0;  // 0xRRGGBB
  std::uint32_t bg = 0;
  bool blink = false;
  bool bold = false;
  // Kept for the record: Snapshot has already swapped the two colours of a reversed cell, and
  // CompareGrids looks at those, so there a reversed cell agrees with a plain one in the swapped
  // colours. The defaulted operator== does compare this flag.
  bool reverse = false;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// A screen as plain data, detached from the emulator, so that one can be kept while the program
// goes on drawing. Cells lie row after row.
struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<GridCell> cells;
  int cursor_row = 0;  // 1-based
  int cursor_col = 0;
  bool cursor_visible = true;
  // Rows and columns count from 1, as in cursor sequences: with 80 columns, At(2, 1) is cells[80].
  // There is no bounds check, so callers compare sizes first, as CompareGrids does.
  const GridCell& At(int row, int col) const { return cells[(row - 1) * cols + (col - 1)]; }
};

// The terminal's own default colours, unlike any PC colour, so that a cell
// left in them cannot pass for black or light grey.
constexpr VtRgb kDefaultFg{0xE5, 0xE5, 0xE5};
constexpr VtRgb kDefaultBg{0x1C, 0x1C, 0x1C};

// libvterm set up as the measured programs' terminal: bold shows the bright
// colour, default colours unlike any PC colour, the sixteen ANSI colours
// showing the VGA values (so both colour modes give the same cells).
VtermOptions PcTerminal() {
  VtermOptions options;
  options.bold_is_bright = true;
  options.default_colours = VtermOptions::DefaultColours{kDefaultFg, kDefaultBg};
  std::array<VtRgb, 16> palette{};
  for (int ansi = 0; ansi < 16; ++ansi) {
    // kVgaPalette is in PC order (an attribute's colour bits index it in CheckEncoder), while the
    // terminal's palette is in ANSI order. The two orders differ by red and blue changing places,
    // and that swap undoes itself, so the PC-to-ANSI mapping also serves in the other direction:
    // ANSI 1, red, is PC 4.
    const Rgb& rgb = kVgaPalette[PcToAnsiColour(ansi)];
    palette[static_cast<std::size_t>(ansi)] = {rgb.red, rgb.green, rgb.blue};
  }
  options.palette = palette;
  return options;
}

// The whole screen, colours resolved to RGB and reverse video applied.
Grid Snapshot(const VtermScreen& screen) {
  Grid grid;
  grid.rows = screen.Rows();
  grid.cols = screen.Cols();
  grid.cells.resize(static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.cols));
  for (int row = 1; row <= grid.rows; ++row) {
    for (int col = 1; col <= grid.cols; ++col) {
      const VtCell raw = screen.Cell(row, col);
      GridCell& cell = grid.cells[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(grid.cols) + (col - 1)];
      cell.code_point = raw.code_point;
      cell.fg = raw.fg.Packed();
      cell.bg = raw.bg.Packed();
      cell.blink = raw.blink;
      cell.bold = raw.bold;
      cell.reverse = raw.reverse;
      // From here on the pair holds the colours as seen. A blank drawn in reverse video therefore
      // has its visible colour in bg, the one CompareGrids still checks for blanks.
      if (cell.reverse) std::swap(cell.fg, cell.bg);
    }
  }
  grid.cursor_row = screen.CursorRow();
  grid.cursor_col = screen.CursorCol();
  grid.cursor_visible = screen.CursorVisible();
  return grid;
}

// The first difference of the top-left `rows` x `cols` of two grids, the
// cursor included; empty when they agree.
std::string CompareGrids(const Grid& a, const Grid& b, int rows, int cols) {
  std::ostringstream out;
  // Either grid may be larger than the compared area, as after a resize to 30 x 100. A smaller one
  // would make At() read the wrong cell or past the end, so it counts as a difference by itself.
  if (a.rows < rows || b.rows < rows || a.cols < cols || b.cols < cols) {
    out << "grid sizes " << a.rows << 'x' << a.cols << " and " << b.rows << 'x' << b.cols;
    return out.str();
  }
  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= cols; ++col) {
      const GridCell& x = a.At(row, col);
      const GridCell& y = b.At(row, col);
      // A blank's foreground cannot be seen; everything else must agree.
      const bool blank = x.code_point == U' ' && y.code_point == U' ';
      if (x.code_point != y.code_point || x.bg != y.bg || x.blink != y.blink ||
          (!blank && (x.fg != y.fg || x.bold != y.bold))) {
        // The position goes out before std::hex, which then stays on for the code points and the
        // packed colours. The first differing cell ends the search.
        out << "cell (" << row << ", " << col << "): U+" << std::hex << x.code_point << " fg " << x.fg << " bg " << x.bg
            << " vs U+" << y.code_point << " fg " << y.fg << " bg " << y.bg;
        return out.str();
      }
    }
  }
  // Reached when all the cells agree. The position must match even if both cursors are hidden.
  if (a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col || a.cursor_visible != b.cursor_visible) {
    out << "cursor (" << a.cursor_row << ", " << a.cursor_col << (a.cursor_visible ? ") shown" : ") hidden") << " vs ("
        << b.cursor_row << ", " << b.cursor_col << (b.cursor_visible ? ") shown" : ") hidden");
  }
  return out.str();
}

struct PtyOptions {
  int rows = 25;
  int cols = 80;
  std::vector<std::string> env;  // "NAME=value", the whole environment
  std::string working_dir;       // empty: the current one
  // -1 passes nothing. EnterToModule hands over the write end of a pipe here.
  int pass_fd = -1;              // inherited by the program as fd 3
  // false: the DCS answers (DECRQSS, XTGETTCAP, XTVERSION) are not sent
  // back, as from a terminal that tells nothing of its colours.
  bool answer_strings = true;
};

// A program on a pty (PtyChild) with libvterm at the other end. A timed wait
// checks a cheap predicate after each read and never sleeps; several can be
// pumped together through MasterFd() and ReadAvailable().
class PtyProcess {
 public:
  // StartTime() is taken right before fork().
  static std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv, const PtyOptions& options) {
    // The constructor is private, so std::make_unique cannot reach it. The emulator is built
    // before the child is started, which keeps its setup out of every time counted from
    // StartTime().
    std::unique_ptr<PtyProcess> p(new PtyProcess());
    p->screen_ = std::make_unique<VtermScreen>(options.rows, options.cols, PcTerminal());
    p->answer_strings_ = options.answer_strings;
    PtyChildOptions child;
    child.rows = options.rows;
    child.cols = options.cols;
    child.env = options.env;
    child.working_dir = options.working_dir;
    child.pass_fd = options.pass_fd;
    p->child_ = PtyChild::Start(argv, child);
    return p;
  }
  // sink_ captures this, so the object must stay at one address. Deleting the copies rules out
  // moves too, and the object is handed round by unique_ptr instead.
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return child_->Pid(); }
  int MasterFd() const { return child_->MasterFd(); }
  Clock::time_point StartTime() const { return child_->StartTime(); }
  Clock::time_point ExecTime() const { return child_->ExecTime(); }

  // Reads what is there now, feeds the emulator, answers its queries.
  // Returns the number of bytes read.
  std::size_t ReadAvailable() { return child_->ReadAvailable(sink_); }
  // Waits until `done()` holds, checked after every read; false on timeout
  // or when the program ended first.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The bytes of each read have passed through Take() when `done` is asked, so a predicate may
    // look at the screen as well as at the byte count.
    return child_->ReadUntil(done, timeout, sink_);
  }
  // Reads until nothing arrives for `quiet`; false on timeout.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    return child_->ReadUntilQuiet(quiet, timeout, sink_);
  }

  void Send(std::string_view bytes) { child_->Send(bytes); }
  // The pty's size (the kernel signals SIGWINCH) and the emulator's.
  void Resize(int rows, int cols) {
    // Both sizes change before the next read, so whatever the program sends in answer to the
    // signal is drawn on a screen that already has the new size.
    screen_->Resize(rows, cols);
    child_->Resize(rows, cols);
  }

  const std::string& Output() const { return output_; }
  std::size_t BytesRead() const { return output_.size(); }
  Clock::time_point LastByteTime() const { return child_->LastByteTime(); }
  VtermScreen& Screen() { return *screen_; }
  bool Exited() { return child_->Exited(); }
  Clock::time_point ExitTime() const { return child_->ExitTime(); }
  void Kill() { child_->Kill(); }

 private:
  PtyProcess() = default;

  // Every byte read from the program passes through here, by way of sink_. The bytes are stored
  // and drawn before the replies are sent, so what the program does on an answer comes after the
  // question in output_.
  void Take(std::string_view bytes) {
    output_.append(bytes);
    screen_->Feed(bytes);
    std::string replies = screen_->TakeReplies();
    if (!answer_strings_) {
      for (std::size_t at = replies.find("\x1bP"); at != std::string::npos; at = replies.find("\x1bP", at)) {
        const std::size_t end = replies.find("\x1b\\", at);
        replies.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
      }
    }
    if (!replies.empty()) child_->Send(replies);
  }

  std::unique_ptr<VtermScreen> screen_;
  std::unique_ptr<PtyChild> child_;
  bool answer_strings_ = true;
  std::string output_;
  PtyChild::Sink sink_ = [this](std::string_view bytes) { Take(bytes); };
};

struct Options {
  int instances = 500;
  int idle_seconds = 10;
  // The unit differs by figure. With 40, StartToPaint and Resize take 40 timed rounds, Echo 160
  // and EnterToModule 20, warm-up rounds not counted. The slower figures, such as LoneEsc, have
  // fixed counts of their own.
  int runs = 40;  // timed runs per latency figure
  bool micro = true;
  // The program measured and the directory of its session modules; --menu
  // swaps in another build of it, with the modules next to it (an A/B run).
  std::string menu = MKD_MENU_PROGRAM;
  std::string run_dir = MKD_RUN_DIR;
};

// ---------------------------------------------------------------------------
// Numbers and the table

double Median(std::vector<double> v) {
  // Works on its own copy, so the caller's order is kept. For 1, 2, 3, 10 the result is 2.5, the
  // mean of the middle two. Without samples it is NaN, which Time and Ratio print as "n/a" and
  // which fails every comparison, so that a figure never measured gets "MISS" and not "pass".
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// 3 significant figures, in µs below 10 ms, else in ms.
std::string Time(double us) {
  if (std::isnan(us)) return "n/a";
  // The decimals shrink as the number grows: 123456 gives "123 ms", 12345 "12.3 ms", 1234 "1.23
  // ms", 345.6 "346 µs" and 12.34 "12.3 µs". Below 10 µs one decimal is kept, so 5.67 gives "5.7
  // µs".
  if (us >= 10'000) return Format(us / 1000, us >= 100'000 ? 0 : 1) + " ms";
  if (us >= 1000) return Format(us / 1000, 2) + " ms";
  return Format(us, us >= 100 ? 0 : 1) + " µs";
}
std::string Kilobytes(double kb) { return Format(kb, 0) + " kB"; }
std::string Ratio(double r) { return std::isnan(r) ? "n/a" : Format(r, 2) + "×"; }

// One line of the table, already turned into text. The verdict is free text as well, since some
// figures are only reported and some can be skipped or unchecked.
struct Row {
  std::string figure;
  std::string ours;
  std::string reference;
  std::string ratio;
  std::string target;
  std::string verdict;
};

class Table {
 public:
  void Add(Row row) { rows_.push_back(std::move(row)); }
  void Note(std::string note) { notes_.push_back(std::move(note)); }
  // Goes through the rows twice, first for the widest cell of each column and then to write them,
  // so it must come after the last Add(). The notes follow as a list, in the order they were
  // added.
  void Print(std::ostream& out) const {
    const std::vector<std::string> head = {"figure", "ours", "reference", "ratio", "target", "verdict"};
    std::vector<std::size_t> width(head.size());
    auto cells = [](const Row& r) {
      return std::vector<std::string>{r.figure, r.ours, r.reference, r.ratio, r.target, r.verdict};
    };
    auto shown = [](const std::string& s) {
      std::size_t n = 0;  // code points, for alignment
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "≤ 1.50×" is 10
      // bytes but 7 columns wide. With the byte count the bars after such cells would stand too
      // far left.
      for (unsigned char c : s) n += (c & 0xC0) != 0x80;
      return n;
    };
    for (std::size_t i = 0; i < head.size(); ++i) width[i] = shown(head[i]);
    for (const Row& r : rows_) {
      const auto c = cells(r);
      for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], shown(c[i]));
    }
    auto line = [&](const std::vector<std::string>& c) {
      out << '|';
      // The subtraction cannot go below zero, because width[i] is the largest shown() over these
      // very cells and the heading.
      for (std::size_t i = 0; i < c.size(); ++i) out << ' ' << c[i] << std::string(width[i] - shown(c[i]), ' ') << " |";
      out << '\n';
    };
    line(head);
    out << '|';
    // Two more than the width, for the blank on each side of a cell.
    for (std::size_t w : width) out << std::string(w + 2, '-') << '|';
    out << '\n';
    for (const Row& r : rows_) line(cells(r));
    for (const std::string& n : notes_) out << "- " << n << '\n';
  }

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

std::string Verdict(bool pass) { return pass ? "pass" : "MISS"; }

// ---------------------------------------------------------------------------
// /proc

struct TaskCounts {
  // Both sums are running totals since the threads began. A figure for a stretch of time is the
  // difference of two readings.
  long long switches = 0;   // voluntary + involuntary, all threads
  long long cpu_ticks = 0;  // utime + stime, all threads
  int tasks = 0;
};

// Adds up over the threads, since a wake-up in a helper thread counts as much as one in the main
// thread. A pid without a /proc entry gives an empty listing and so all zeros, not an exception.
TaskCounts ReadTaskCounts(pid_t pid) {
  TaskCounts counts;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    ++counts.tasks;
    std::ifstream status(task.path() / "status");
    std::string key;
    long long value = 0;
    for (std::string line; std::getline(status, line);) {
      std::istringstream in(line);
      // Lines whose second word is not a number, such as the name or the state, fail to parse and
      // are passed over. A thread that sleeps and is woken once adds at least one voluntary
      // switch, which is why the sum stands for wake-ups.
      if (in >> key >> value && (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
        counts.switches += value;
      }
    }
    std::ifstream stat(task.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in field 2 stands in parentheses and may itself hold blanks and parentheses, so
    // counting fields from the start would go wrong. The last ')' surely ends it, and the state
    // begins two characters later.
    const std::size_t paren = all.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(all.substr(paren + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      // In clock ticks, whose length Instances() asks of sysconf. Short bursts of work may not
      // fill a tick, so the switches are the finer measure.
      if (i == 14 || i == 15) counts.cpu_ticks += std::stoll(field);
    }
  }
  return counts;
}

struct Memory {
  // Resident pages count in full here, even those shared with other processes. PSS divides each
  // shared page by the number of its sharers, and the private figure leaves shared pages out.
  long long rss_kb = 0;
  long long pss_kb = 0;
  long long private_kb = 0;
};

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long long value = 0;
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream in(line);
    // The first line of smaps_rollup is an address range with no number after it, and is skipped
    // here.
    if (!(in >> key >> value)) continue;
    if (key == "Rss:") m.rss_kb = value;
    if (key == "Pss:") m.pss_kb = value;
    // Two lines of the file make up this figure, hence the sum where the others are assigned.
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += value;
  }
  return m;
}

// Returns 0 if the line is not there. One reading says little, as the whole machine is in it;
// Instances() uses the fall between two.
long long MemAvailableKb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long value = 0;
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream in(line);
    if (in >> key >> value && key == "MemAvailable:") return value;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Programs

std::optional<std::string> Which(const std::string& name) {
  // Looks in fixed directories and not in PATH, so the same yardstick is found whatever the
  // caller's environment. The first hit wins, and none makes the figure do without that program.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

struct MenuRun {
  std::string colorterm = "truecolor";
  bool answers_colour = true;  // false: the terminal answers no DCS question
  std::string dir;             // empty: where the menu's session modules are
  int pass_fd = -1;
  bool ssh = false;  // as a login over SSH (the beep is the terminal's bell)
  int rows = 25;
  int cols = 80;
};

// Starts the menu and its yardsticks alike, so both sides of a ratio get the same environment and
// terminal size. An empty colorterm leaves COLORTERM out altogether.
std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv, const MenuRun& run) {
  PtyOptions options;
  options.rows = run.rows;
  options.cols = run.cols;
  // A UTF-8 xterm, nothing from the caller's environment but PATH and HOME.
  options.env = TerminalEnvironment(
      "xterm-256color", run.colorterm.empty() ? std::nullopt : std::optional<std::string_view>(run.colorterm));
  if (run.ssh) {
    options.env.push_back("SSH_CONNECTION=127.0.0.1 50000 127.0.0.1 22");
    options.env.push_back("SSH_TTY=/dev/pts/0");
  }
  options.working_dir = run.dir;
  options.pass_fd = run.pass_fd;
  options.answer_strings = run.answers_colour;
  return PtyProcess::Start(argv, options);
}

// What the menu writes up to its painted screen, and that screen.
struct Painted {
  // Everything up to the quiet after the paint, mode changes and queries included. Its size is
  // what the other figures wait for.
  std::string bytes;
  Grid grid;
};

bool WaitBytes(PtyProcess& p, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  // `count` is a total since the start of the program, not a number of further bytes. Waiting for
  // the calibrated size as the sign of a finished paint relies on the menu writing the same amount
  // at each start.
  return p.WaitFor([&] { return p.BytesRead() >= count; }, timeout);
}

// The bytes before the paint proper: modes and the cursor query, sent
// before the answer comes back (the paint starts with its first SGR).
std::size_t StartBytes(std::string_view bytes) {
  const std::size_t query = bytes.find("\x1b[c");
  return query == std::string_view::npos ? 0 : query + 4;
}

// A terminal left in a state the program cannot know: text everywhere,
// odd colours, reverse video and bold still set.
constexpr std::string_view kJunk =
    "\x1b[1;7;31;46m\x1b[H"
    "junk junk junk junk junk junk junk junk junk junk junk junk junk junk junk jun"
    "\x1b[5;10Hmore junk\x1b[25;70Hlast row\x1b[12;40H";

Grid DrawnFromJunk(std::string_view bytes, int rows, int cols) {
  // The stream has to bring its own pen, clearing and cursor position, or the junk shows through
  // in the result. The emulator's replies to queries in the stream are left untaken, as no program
  // is there to read them.
  VtermScreen e(rows, cols, PcTerminal());
  e.Feed(kJunk);
  e.Feed(bytes);
  return Snapshot(e);
}

// Flattens the screen row by row, the layout CheckEncoder also builds: cell (row, col) is at (row
// - 1) * kMaxWidth + col - 1.
PaintTarget TargetOf(const TextScreen& screen) {
  PaintTarget t;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kMaxWidth; ++col) t.cells.push_back(screen.At(row, col));
  }
  t.cursor = screen.State().cursor;
  t.cursor_visible = screen.State().cursor_visible;
  return t;
}

// The encoder's own check: random screens of blank runs and text in a few
// pens, the cursor anywhere, each encoding drawn by libvterm over junk and
// compared with the screen. Returns the first difference, or "".
std::string CheckEncoder() {
  // A fixed seed, and mt19937 gives the same numbers everywhere, so a reported screen and cell can
  // be found again in the next run. Adding or moving a call to random() changes all screens after
  // it.
  std::mt19937 random(20241222);
  // A PC attribute has the foreground in the low four bits, the background in the next three and
  // blink on top: 0x9C is blink, background 1, foreground 12.
  const TextAttribute pens[] = {0x07, 0x17, 0x1E, 0x70, 0x0F, 0x9C};
  for (int screen = 0; screen < 6; ++screen) {
    PaintTarget t;
    while (static_cast<int>(t.cells.size()) < kScreenRows * kMaxWidth) {
      const TextAttribute pen = pens[random() % std::size(pens)];
      const int run = 1 + static_cast<int>(random() % 30);
      const bool blank = random() % 2 == 0;
      // The second condition clips the last run, so that exactly one screen of cells results. Runs
      // take no notice of row ends, so blank runs that cross from one line to the next are tried
      // as well.
      for (int i = 0; i < run && static_cast<int>(t.cells.size()) < kScreenRows * kMaxWidth; ++i) {
        // A glyph lies between 0x21 and 0x21 + 221 = 0xFE. That leaves out the control range, the
        // blank itself and 0xFF, which code page 437 shows as a blank too and which would blur the
        // line between text and blank runs.
        t.cells.push_back({static_cast<std::uint8_t>(blank ? ' ' : 0x21 + random() % 222), pen});
      }
    }
    // Inside braces the operands are evaluated from left to right, so row and column take their
    // random numbers in a set order.
    t.cursor = {1 + static_cast<int>(random() % kScreenRows), 1 + static_cast<int>(random() % kMaxWidth)};
    t.cursor_visible = screen % 2 == 0;
    for (const ColourMode mode : {ColourMode::TrueColour, ColourMode::Ansi16}) {
      const std::string bytes = FewestPaintBytes(t, mode).bytes;
      const Grid drawn = DrawnFromJunk(bytes, kScreenRows, kMaxWidth);
      for (int row = 1; row <= kScreenRows; ++row) {
        for (int col = 1; col <= kMaxWidth; ++col) {
          const Cell& want = t.cells[static_cast<std::size_t>((row - 1) * kMaxWidth + col - 1)];
          const GridCell& got = drawn.At(row, col);
          const Rgb& bg = kVgaPalette[(want.attribute >> 4) & 7];
          const Rgb& fg = kVgaPalette[want.attribute & 15];
          // Packs as 0xRRGGBB, the form Snapshot leaves in GridCell.
          const auto packed = [](const Rgb& c) {
            return (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
          };
          const bool blank = want.glyph == ' ';
          // Judged by the same rule as CompareGrids: a blank's foreground is free, so the encoder
          // may skip colour changes there, but its background and blink must be right.
          if (got.code_point != Cp437ToUnicode(want.glyph) || got.bg != packed(bg) ||
              got.blink != ((want.attribute & 0x80) != 0) || (!blank && got.fg != packed(fg))) {
            return "screen " + std::to_string(screen) + " cell (" + std::to_string(row) + ", " + std::to_string(col) +
                   ")";
          }
        }
      }
      if (drawn.cursor_row != t.cursor.row || drawn.cursor_col != t.cursor.column ||
          drawn.cursor_visible != t.cursor_visible) {
        return "screen " + std::to_string(screen) + " cursor";
      }
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// The figures

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {}

  void Run() {
    const auto began = Clock::now();
    // Both are optional. Without them their figures say so, and the run goes on.
    dialog_ = Which("dialog");
    whiptail_ = Which("whiptail");
    // Comes first because each of the figures below, up to the many instances, needs its bytes or
    // its screen.
    painted_ = CalibrateMenu({});
    // Progress goes to stderr, so stdout carries nothing but the table and can be redirected.
    std::cerr << "measuring: paint bytes\n";
    PaintBytes();
    std::cerr << "measuring: start to painted menu\n";
    StartToPaint();
    std::cerr << "measuring: key echo\n";
    Echo();
    std::cerr << "measuring: Enter to the module\n";
    EnterToModule();
    std::cerr << "measuring: waiting (" << o_.idle_seconds << " s)\n";
    Waiting();
    std::cerr << "measuring: lone Esc\n";
    LoneEsc();
    std::cerr << "measuring: resize\n";
    Resize();
    std::cerr << "measuring: " << o_.instances << " instances (" << o_.idle_seconds << " s)\n";
    Instances();
    if (o_.micro) {
      std::cerr << "measuring: in-process (Google Benchmark)\n";
      Micro();
    }
    table_.Note("medians of " + std::to_string(o_.runs) + " runs taken in turns with the yardstick; whole run " +
                Format(std::chrono::duration<double>(Clock::now() - began).count(), 0) + " s");
    // The table is printed in one piece at the end. An exception in any figure therefore leaves
    // stdout without a table, and main reports the error.
    table_.Print(std::cout);
  }

 private:
  std::unique_ptr<PtyProcess> StartMenu(MenuRun run = {}) const {
    // An empty dir means the normal session modules. EnterToModule sets its own, so that the menu
    // finds the probe instead.
    if (run.dir.empty()) run.dir = o_.run_dir;
    return Start({o_.menu}, run);
  }

  Painted CalibrateMenu(const MenuRun& run) const {
    auto p = StartMenu(run);
    // A fresh terminal shows its cursor as well, so visibility alone would hold before the first
    // byte came. The byte count rules that moment out, and the cursor shown again then marks the
    // end of the paint.
    if (!p->WaitFor([&] { return p->BytesRead() > 200 && p->Screen().CursorVisible(); }, 10s)) {
      throw std::runtime_error("the menu did not paint in a pseudo-terminal");
    }
    // Takes in whatever still follows the cursor, so that the byte count used by the other figures
    // is complete.
    p->WaitQuiet(300ms, 5s);
    return {p->Output(), Snapshot(p->Screen())};
  }

  // Bytes of the first paint against the fewest that draw the same screen.
  void PaintBytes() {
    // The yardstick's screen comes from this model and not from the running menu. The comparison
    // of the fewest bytes with run.grid below is what ties the two together.
    const PaintedMenu model;
    const PaintTarget target = TargetOf(model.Painted());
    for (const bool true_colour : {true, false}) {
      // Without COLORTERM libvterm's pen report would make it 24-bit.
      MenuRun sixteen;
      sixteen.colorterm = "";
      sixteen.answers_colour = false;
      const Painted run = true_colour ? painted_ : CalibrateMenu(sixteen);
      const FewestPaint best = FewestPaintBytes(target, true_colour ? ColourMode::TrueColour : ColourMode::Ansi16);
      const std::string& fewest = best.bytes;
      // Both byte streams, from a terminal in an unknown state, must draw
      // the screen the menu drew on a fresh one.
      const std::string ours_check = CompareGrids(DrawnFromJunk(run.bytes, 25, 80), run.grid, 25, 80);
      // If the model and the real menu ever differ, this shows it, and the row then reads
      // "unchecked": a ratio against the bytes of another screen would mean nothing.
      const std::string fewest_check = CompareGrids(DrawnFromJunk(fewest, 25, 80), run.grid, 25, 80);
      if (!ours_check.empty()) table_.Note("the menu's bytes over a used terminal differ: " + ours_check);
      if (!fewest_check.empty()) {
        table_.Note("the fewest-bytes encoding differs from the menu's screen: " + fewest_check);
      }
      // Done once, in the first pass, because CheckEncoder tries both colour modes itself. The
      // 16-colour pass relies on the flag set here, so the order of the two modes matters.
      if (true_colour) {
        const std::string check = CheckEncoder();
        if (!check.empty()) table_.Note("the fewest-bytes encoder draws random screens wrong: " + check);
        encoder_checked_ = check.empty();
      }
      // All of the menu's bytes count, its modes and queries too. If the fewest were 1000 B, the
      // menu could write up to 1100 B and pass.
      const double ratio = static_cast<double>(run.bytes.size()) / static_cast<double>(fewest.size());
      table_.Add({std::string("bytes of the first full paint (") + (true_colour ? "24-bit colour" : "16 colours") + ")",
                  std::to_string(run.bytes.size()) + " B", std::to_string(fewest.size()) + " B fewest", Ratio(ratio),
                  "≤ 1.10×", fewest_check.empty() && encoder_checked_ ? Verdict(ratio <= 1.10) : "unchecked"});
      const std::size_t exact =
          FewestPaintBytes(target, true_colour ? ColourMode::TrueColour : ColourMode::Ansi16, CellMatch::Exact)
              .bytes.size();
      // A lower bound, not the size of an encoding at hand: with 1000 B fewest, 40 B of them for
      // returning pens, no other order could go below 960 B.
      const std::size_t any_order = fewest.size() - best.pen_return_bytes;
      table_.Note(std::string(true_colour ? "24-bit" : "16-colour") + " paint: " + std::to_string(fewest.size()) +
                  " B is the fewest in reading order (" + std::to_string(exact) +
                  " B if blanks must keep their foreground too); taking off every pen change that returns to a pen "
                  "used before (" +
                  std::to_string(best.pen_return_bytes) + " B, the most another order could save) leaves " +
                  std::to_string(any_order) + " B, ours " +
                  Ratio(static_cast<double>(run.bytes.size()) / static_cast<double>(any_order)) + "; of ours, " +
                  std::to_string(StartBytes(run.bytes)) + " B are modes and the cursor query before the paint");
    }
  }

  // Start to painted menu, against cat of the same bytes. Each start is
  // timed alone and from the same state: the one before it ended and reaped,
  // its pty closed, nothing else of the bench's running; the two take turns
  // at going first. (Timed one after the other, with cat started while the
  // menu of its round still ran and the menu right after the teardown of
  // both, the bench's own fork came back 0.25 ms sooner for cat.)
  void StartToPaint() {
    // The process id keeps two runs at the same time from using one file.
    const fs::path file = fs::temp_directory_path() / ("mkd-bench-paint-" + std::to_string(::getpid()));
    // The stream is a temporary, closed and flushed at the end of this statement, so cat finds the
    // whole file.
    std::ofstream(file, std::ios::binary) << painted_.bytes;
    const std::size_t n = painted_.bytes.size();
    // To the last byte of the paint, from just before fork() and from the
    // exec; none when the paint did not come.
    struct Timed {
      double start_us;
      double exec_us;
    };
    // Either program is timed to the arrival of the same number of bytes. The process belongs to
    // this call and goes at its return, before the next start; keeping it longer would bring back
    // the uneven state described above.
    const auto timed = [&](bool menu) -> std::optional<Timed> {
      const auto p = menu ? StartMenu() : Start({"/bin/cat", file.string()}, {});
      if (!WaitBytes(*p, n)) return std::nullopt;
      return Timed{Micros(p->LastByteTime() - p->StartTime()), Micros(p->LastByteTime() - p->ExecTime())};
    };
    std::vector<double> ours;
    std::vector<double> cat;
    std::vector<double> ours_from_exec;
    std::vector<double> cat_from_exec;
    for (int i = 0; i < o_.runs + 2; ++i) {
      const bool menu_first = i % 2 == 0;
      const std::optional<Timed> first = timed(menu_first);
      const std::optional<Timed> second = timed(!menu_first);
      // A round counts as a pair or not at all, so both series cover the same rounds and a noisy
      // spell on the machine touches both.
      if (i < 2 || !first || !second) continue;  // the first two warm the caches
      const Timed& menu = menu_first ? *first : *second;
      const Timed& reference = menu_first ? *second : *first;
      ours.push_back(menu.start_us);
      cat.push_back(reference.start_us);
      ours_from_exec.push_back(menu.exec_us);
      cat_from_exec.push_back(reference.exec_us);
    }
    fs::remove(file);
    const double start_us = Median(ours);
    // A ratio of two medians, not a median of ratios, so one bad round on either side hardly moves
    // it.
    const double ratio = start_us / Median(cat);
    table_.Add({"start to painted menu in a pty", Time(start_us), Time(Median(cat)) + " cat of the bytes", Ratio(ratio),
                "≤ 1.50×", Verdict(ratio <= 1.5)});
    table_.Note(
        "start to painted menu from the exec the bench saw (its own fork and the exec's release of the "
        "bench's copy left out): ours " +
        Time(Median(ours_from_exec)) + ", cat " + Time(Median(cat_from_exec)) + ", " +
        Ratio(Median(ours_from_exec) / Median(cat_from_exec)));
  }

  // A typed key to its echo, against a raw-mode echo loop.
  void Echo() {
    auto m = StartMenu();
    WaitBytes(*m, painted_.bytes.size());
    auto e = Start({MKD_RAW_ECHO}, {});
    std::this_thread::sleep_for(50ms);  // until it is in raw mode
    auto cell_is = [](PtyProcess& p, int row, int col, char32_t c) {
      // The predicate looks at the cell in the emulator, not at the bytes, since the menu is free
      // to surround the digit with cursor and colour sequences. It holds the process by reference
      // and must not outlive it.
      return [&p, row, col, c] { return p.Screen().CodePoint(row, col) == c; };
    };
    std::vector<double> ours;
    std::vector<double> echo;
    for (int i = 0; i < o_.runs * 4 + 2; ++i) {
      std::this_thread::sleep_for(2ms);  // both asleep in their wait
      auto t0 = Clock::now();
      m->Send("5");
      const bool menu_ok = m->WaitFor(cell_is(*m, 20, 15, U'5'), 5s);
      // Taken to the arrival of the last bytes and not to the present moment, so the emulator's
      // work on them stays out of the figure. The same holds for the echo loop.
      const double menu_us = Micros(m->LastByteTime() - t0);
      // Takes the digit away again. Left standing, it would satisfy the next round's predicate
      // before any echo had come.
      m->Send("\x08");
      m->WaitFor(cell_is(*m, 20, 15, U' '), 5s);

      std::this_thread::sleep_for(2ms);
      t0 = Clock::now();
      e->Send("5");
      const bool echo_ok = e->WaitFor(cell_is(*e, 1, 1, U'5'), 5s);
      const double echo_us = Micros(e->LastByteTime() - t0);
      // The loop only sends back what it gets, so the erasing has to be spelled out: step back,
      // write a blank, step back. The cursor ends in column 1 again, where the next round looks.
      e->Send("\b \b");
      e->WaitFor(cell_is(*e, 1, 1, U' '), 5s);
      if (i < 2 || !menu_ok || !echo_ok) continue;
      ours.push_back(menu_us);
      echo.push_back(echo_us);
    }
    const double ratio = Median(ours) / Median(echo);
    table_.Add({"typed key to its echo", Time(Median(ours)), Time(Median(echo)) + " raw echo loop", Ratio(ratio),
                "≤ 1.50×", Verdict(ratio <= 1.5)});
  }

  // Enter to the module's entry point, against the same process's start to
  // its painted menu; and to a sample session's first screen.
  void EnterToModule() {
    const fs::path dir = fs::temp_directory_path() / ("mkd-bench-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The probe takes the name of the first session's module in a directory of its own, so that
    // choosing entry 1 runs it and the real modules stay untouched.
    fs::copy_file(MKD_PROBE_MODULE, dir / "MKD1.SMD", fs::copy_options::overwrite_existing);
    std::vector<double> entry;
    std::vector<double> start;
    // One more than is kept, because round 0 only warms up: with 40 runs, 20 rounds count.
    for (int i = 0; i < o_.runs / 2 + 1; ++i) {
      int stamp[2];
      // With close-on-exec neither end stays open in the menu by accident. It gets the write end
      // through pass_fd alone.
      if (::pipe2(stamp, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      MenuRun probe;
      probe.dir = dir.string();
      probe.pass_fd = stamp[1];
      auto m = StartMenu(probe);
      ::close(stamp[1]);
      const bool painted = WaitBytes(*m, painted_.bytes.size());
      // The start is timed on the same process as its Enter, so each pair shares the state of the
      // machine.
      const double start_us = Micros(m->LastByteTime() - m->StartTime());
      // Gives the menu time to fall asleep in its wait for a key, the state in which a person
      // would press Enter.
      std::this_thread::sleep_for(5ms);
      const auto t0 = Clock::now();
      m->Send("1\r");
      std::int64_t ns = 0;
      pollfd p{stamp[0], POLLIN, 0};
      // The probe writes one 8-byte time stamp. The bench has closed its own write end by now, so
      // if the menu dies the poll returns at once with a hang-up, the read gives 0 bytes and the
      // round is dropped.
      const bool stamped = ::poll(&p, 1, 5000) == 1 && ::read(stamp[0], &ns, sizeof ns) == sizeof ns;
      ::close(stamp[0]);
      if (i == 0 || !painted || !stamped) continue;
      // On Linux steady_clock is CLOCK_MONOTONIC, which all processes share, so a stamp taken in
      // the menu's process can be set against t0 taken here.
      const auto reached = Clock::time_point(std::chrono::nanoseconds(ns));
      entry.push_back(Micros(reached - t0));
      start.push_back(start_us);
    }
    fs::remove_all(dir);
    const double entry_us = Median(entry);
    table_.Add({"Enter to the module's entry point", Time(entry_us), Time(Median(start)) + " its start to painted menu",
                Ratio(entry_us / Median(start)), "report; aim < 2 ms", entry_us < 2000 ? "under 2 ms" : "over 2 ms"});

    // The first sample session, to its first screen shown.
    std::vector<double> first_screen;
    for (int i = 0; i < 6; ++i) {
      auto m = StartMenu();
      if (!WaitBytes(*m, painted_.bytes.size())) continue;
      std::this_thread::sleep_for(5ms);
      const auto t0 = Clock::now();
      const std::size_t before = m->BytesRead();
      m->Send("1\r");
      // The size of this screen is not known in advance, so its end is found by more than 200 new
      // bytes and then a pause. The pause costs nothing in the figure, which ends at the last
      // byte.
      m->WaitFor([&] { return m->BytesRead() > before + 200; }, 5s);
      m->WaitQuiet(100ms, 5s);
      if (i > 0) first_screen.push_back(Micros(m->LastByteTime() - t0));
    }
    table_.Add({"Enter to the sample session MKD1's first screen", Time(Median(first_screen)), "", "", "report", ""});
  }

  // Wake-ups and memory while waiting for a key.
  void Waiting() {
    struct Waiter {
      std::string name;
      std::unique_ptr<PtyProcess> p;
    };
    // The positions matter, as the first three are picked by index below. The names are keys to
    // the maps and must match the lookups further down letter for letter.
    std::vector<Waiter> all;
    all.push_back({"menu", StartMenu()});
    all.push_back({"menu after a reject", StartMenu()});
    MenuRun over_ssh;
    over_ssh.ssh = true;
    all.push_back({"menu after a reject, SSH", StartMenu(over_ssh)});
    all.push_back({"idle-wait", Start({MKD_IDLE_WAIT}, {})});
    all.push_back({"idle-wait-iostream", Start({MKD_IDLE_WAIT_IOSTREAM}, {})});
    if (dialog_) all.push_back({"dialog", Start(DialogMenu(*dialog_), {})});
    WaitBytes(*all[0].p, painted_.bytes.size());
    // A rejected entry sounds the beep: the tone player and the speaker
    // have started, and must be asleep again once it has ended.
    for (PtyProcess* rejected : {all[1].p.get(), all[2].p.get()}) {
      WaitBytes(*rejected, painted_.bytes.size());
      rejected->Send("9\r");
      // More bytes than the first paint means that the menu has answered the rejected entry, so
      // the beep is under way before the pause below begins.
      rejected->WaitFor([&] { return rejected->BytesRead() > painted_.bytes.size(); }, 5s);
    }
    std::this_thread::sleep_for(700ms);  // the tone (0.25 s) and any linger after it
    // Also reads what is still waiting in the ptys and lets dialog finish drawing, so that the
    // first readings are taken from processes at rest.
    for (Waiter& w : all) w.p->WaitQuiet(300ms, 5s);
    std::map<std::string, TaskCounts> before;
    std::map<std::string, Memory> memory;
    for (Waiter& w : all) {
      before[w.name] = ReadTaskCounts(w.p->Pid());
      memory[w.name] = ReadMemory(w.p->Pid());
    }
    // Nothing is read from or sent to the programs in this time, so any switch counted has its
    // cause in the program itself.
    std::this_thread::sleep_for(std::chrono::seconds(o_.idle_seconds));
    std::map<std::string, long long> wakeups;
    std::map<std::string, long long> ticks;
    for (Waiter& w : all) {
      // The same names and processes as in the first reading, so each difference covers just the
      // idle stretch.
      const TaskCounts after = ReadTaskCounts(w.p->Pid());
      wakeups[w.name] = after.switches - before[w.name].switches;
      ticks[w.name] = after.cpu_ticks - before[w.name].cpu_ticks;
      if (w.name == "menu") menu_threads_ = after.tasks;
      if (w.name == "menu after a reject") rejected_threads_ = after.tasks;
    }
    const std::string seconds = std::to_string(o_.idle_seconds) + " s";
    table_.Add({"wake-ups over " + seconds + " waiting for a key (all " + std::to_string(menu_threads_) + " threads)",
                std::to_string(wakeups["menu"]), "0 (idle-wait: " + std::to_string(wakeups["idle-wait"]) + ")", "", "0",
                Verdict(wakeups["menu"] == 0)});
    table_.Add({"wake-ups over " + seconds + " waiting after a rejected entry (all " +
                    std::to_string(rejected_threads_) + " threads)",
                std::to_string(wakeups["menu after a reject"]), "0", "", "0",
                Verdict(wakeups["menu after a reject"] == 0)});
    const double rss = static_cast<double>(memory["menu"].rss_kb);
    const double plain = static_cast<double>(memory["idle-wait"].rss_kb);
    const double plain_io = static_cast<double>(memory["idle-wait-iostream"].rss_kb);
    // True without dialog, so that there is a value to compute with. The row then says "skipped"
    // and does not show it.
    const bool below_dialog = !dialog_ || memory["menu"].rss_kb < memory["dialog"].rss_kb;
    table_.Add({"resident memory while waiting", Kilobytes(rss), Kilobytes(plain) + " plain C++ waiter",
                Ratio(rss / plain), "≤ 1.50×", Verdict(rss / plain <= 1.5)});
    table_.Add(
        {"resident memory while waiting, vs dialog", Kilobytes(rss),
         dialog_ ? Kilobytes(static_cast<double>(memory["dialog"].rss_kb)) + " dialog --menu" : "dialog not installed",
         dialog_ ? Ratio(rss / static_cast<double>(memory["dialog"].rss_kb)) : "", "below dialog",
         dialog_ ? Verdict(below_dialog) : "skipped"});
    const double rejected_rss = static_cast<double>(memory["menu after a reject"].rss_kb);
    table_.Add({"resident memory after a rejected entry (local session)", Kilobytes(rejected_rss),
                Kilobytes(plain) + " plain C++ waiter", Ratio(rejected_rss / plain), "≤ 1.50×, below dialog",
                Verdict(rejected_rss / plain <= 1.5 &&
                        (!dialog_ || memory["menu after a reject"].rss_kb < memory["dialog"].rss_kb))});
    const double ssh_rss = static_cast<double>(memory["menu after a reject, SSH"].rss_kb);
    table_.Add({"resident memory after a rejected entry (over SSH: bell)", Kilobytes(ssh_rss),
                Kilobytes(plain) + " plain C++ waiter", Ratio(ssh_rss / plain), "≤ 1.50×, below dialog",
                Verdict(ssh_rss / plain <= 1.5 &&
                        (!dialog_ || memory["menu after a reject, SSH"].rss_kb < memory["dialog"].rss_kb))});
    table_.Note("resident memory: the menu's own (unshared) pages " +
                Kilobytes(static_cast<double>(memory["menu"].private_kb)) + ", PSS " +
                Kilobytes(static_cast<double>(memory["menu"].pss_kb)) + "; after a rejected entry " +
                Kilobytes(static_cast<double>(memory["menu after a reject"].private_kb)) + " own, PSS " +
                Kilobytes(static_cast<double>(memory["menu after a reject"].pss_kb)) +
                "; the plain waiter with std::cin " + Kilobytes(plain_io) + " (" + Ratio(rss / plain_io) +
                "); CPU while waiting: menu " + std::to_string(ticks["menu"]) + " ticks" +
                (dialog_ ? ", dialog " + std::to_string(wakeups["dialog"]) + " wake-ups" : ""));
  }

  // Serves whiptail as well, which takes the same arguments. After the text come height, width and
  // the number of list lines, then a tag and a title for each entry.
  std::vector<std::string> DialogMenu(const std::string& program) const {
    std::vector<std::string> argv = {program, "--menu", "Session", "20", "60", "8"};
    const char* titles[] = {
        "Overview of the Story", "Messages to the Valleys", "The Three Gates", "The First Four Beacons",
        "The Lantern Keepers",   "The Four Towers",         "Closing Words",   "Self-Test"};
    for (int i = 0; i < 8; ++i) {
      argv.push_back(std::to_string(i + 1));
      argv.push_back(titles[i]);
    }
    return argv;
  }

  // A lone Esc settled as Esc: "12" typed, Esc, until the entry is blank.
  void LoneEsc() {
    auto m = StartMenu();
    WaitBytes(*m, painted_.bytes.size());
    std::vector<double> ours;
    // Of the 12 rounds the first two are dropped. The count does not follow --runs, as each round
    // has to sit out the decoder's timeout.
    for (int i = 0; i < 12; ++i) {
      m->Send("12");
      m->WaitFor([&] { return m->Screen().CodePoint(20, 16) == U'2'; }, 5s);
      std::this_thread::sleep_for(5ms);
      // Esc also begins every arrow and function key sequence, so it can be taken as a key of its
      // own only when nothing follows in time. The figure is therefore expected near the decoder's
      // timeout and not near that of a typed key.
      const auto t0 = Clock::now();
      m->Send("\x1b");
      // Both digits must be gone: a backspace would clear column 16 alone. The blank entry is also
      // what the next round starts from.
      const bool ok = m->WaitFor(
          [&] { return m->Screen().CodePoint(20, 15) == U' ' && m->Screen().CodePoint(20, 16) == U' '; }, 5s);
      if (ok && i > 1) ours.push_back(Micros(m->LastByteTime() - t0));
    }
    std::string dialog_text = "dialog not installed";
    if (dialog_) {
      std::vector<double> d;
      // Esc ends dialog, so each round needs a new process, and its end is what gets timed.
      for (int i = 0; i < 3; ++i) {
        auto p = Start(DialogMenu(*dialog_), {});
        p->WaitQuiet(300ms, 5s);
        const auto t0 = Clock::now();
        p->Send("\x1b");
        if (p->WaitFor([&] { return p->Exited(); }, 5s)) d.push_back(Micros(p->ExitTime() - t0));
      }
      dialog_text = "dialog " + Time(Median(d));
    }
    const double timeout_us = static_cast<double>(KeyDecoder::kDefaultEscTimeoutMs) * 1000;
    table_.Add({"lone Esc settled as Esc", Time(Median(ours)), Time(timeout_us) + " decoder timeout; " + dialog_text,
                Ratio(Median(ours) / timeout_us), "≤ 50 ms", Verdict(Median(ours) <= 50'000)});
  }

  // A resize to the whole screen shown again.
  void Resize() {
    auto m = StartMenu();
    WaitBytes(*m, painted_.bytes.size());
    // The menu starts at 25 x 80, so beginning with the other size makes each step a real change.
    // The kernel sends no signal for a resize to the size already set, and the wait would then run
    // out.
    const int sizes[2][2] = {{30, 100}, {25, 80}};
    std::size_t repaint_bytes[2] = {0, 0};
    std::string check;
    // The first round finds how many bytes each repaint takes.
    for (int s = 0; s < 2; ++s) {
      const std::size_t before = m->BytesRead();
      m->Resize(sizes[s][0], sizes[s][1]);
      m->WaitFor([&] { return m->BytesRead() > before; }, 5s);
      m->WaitQuiet(200ms, 5s);
      // Kept for each size, since the two repaints may differ in length. The timed loop below uses
      // it to know a repaint is complete without waiting for a pause.
      repaint_bytes[s] = m->BytesRead() - before;
      // The menu keeps to the top-left 25 x 80 at either size, so the first paint is the right
      // answer for both.
      const std::string diff = CompareGrids(Snapshot(m->Screen()), painted_.grid, 25, 80);
      if (!diff.empty()) check = diff;
    }
    std::vector<double> ours;
    for (int i = 0; i < o_.runs; ++i) {
      const int s = i % 2;
      std::this_thread::sleep_for(5ms);
      // Counted afresh in each round, so a late byte from the round before moves the goal and is
      // not taken for part of this repaint.
      const std::size_t before = m->BytesRead();
      const auto t0 = Clock::now();
      m->Resize(sizes[s][0], sizes[s][1]);
      if (m->WaitFor([&] { return m->BytesRead() >= before + repaint_bytes[s]; }, 5s)) {
        ours.push_back(Micros(m->LastByteTime() - t0));
      }
    }
    m->WaitQuiet(100ms, 5s);
    const std::string last = CompareGrids(Snapshot(m->Screen()), painted_.grid, 25, 80);
    if (!last.empty()) check = last;
    if (!check.empty()) table_.Note("after a resize the screen differs: " + check);

    std::string reference = "whiptail not installed";
    double ratio = NAN;
    if (whiptail_) {
      std::vector<std::string> argv = DialogMenu(*whiptail_);
      auto w = Start(argv, {});
      w->WaitQuiet(300ms, 5s);
      std::vector<double> times;
      int silent = 0;
      // How much whiptail writes is not known, so each round waits for a pause, and the time again
      // ends at the last byte.
      for (int i = 0; i < 10; ++i) {
        const int s = i % 2;
        const std::size_t before = w->BytesRead();
        const auto t0 = Clock::now();
        w->Resize(sizes[s][0], sizes[s][1]);
        w->WaitQuiet(100ms, 5s);
        // After a silent resize LastByteTime() still belongs to an earlier round and would give a
        // negative time, so such rounds are only counted.
        if (w->BytesRead() > before) {
          times.push_back(Micros(w->LastByteTime() - t0));
        } else {
          ++silent;
        }
      }
      reference = times.empty() ? "whiptail does not repaint" : "whiptail " + Time(Median(times));
      if (!times.empty()) ratio = Median(ours) / Median(times);
      if (silent > 0 && !times.empty()) reference += " (" + std::to_string(silent) + " of 10 silent)";
    }
    table_.Add({"resize to the whole screen shown again", Time(Median(ours)), reference, Ratio(ratio), "< 2 ms",
                Verdict(Median(ours) < 2000 && check.empty())});
    table_.Note("repaint after a resize: " + std::to_string(repaint_bytes[0]) + " B at 30x100, " +
                std::to_string(repaint_bytes[1]) + " B at 25x80");
  }

  // Many instances waiting at once.
  void Instances() {
    // Read before the first start, so the fall measured later holds everything the instances
    // brought with them.
    const long long available_before = MemAvailableKb();
    std::vector<std::unique_ptr<PtyProcess>> all;
    std::vector<pollfd> fds;
    // Serves all the ptys from one poll. The list is built again at each call because `all` grows
    // between calls; its order follows `all`, so fds[i] belongs to all[i].
    auto pump = [&](int timeout_ms) {
      fds.clear();
      for (auto& p : all) fds.push_back({p->MasterFd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event counts, a hang-up included, and not just readable data.
        if (fds[i].revents != 0) all[i]->ReadAvailable();
      }
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < o_.instances; ++i) {
      all.push_back(StartMenu());
      // Without waiting, reads what the earlier menus have written and answers their queries, so
      // they go on painting while the later ones are still being started.
      pump(0);
    }
    const std::size_t n = painted_.bytes.size();
    // The time to paint is counted from here and not from the first start. Menus that miss it are
    // not dropped: the note tells how many painted.
    const auto deadline = Clock::now() + 120s;
    auto painted = [&] {
      return std::all_of(all.begin(), all.end(), [&](const auto& p) { return p->BytesRead() >= n; });
    };
    while (!painted() && Clock::now() < deadline) pump(100);
    const double spawn_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long count_painted =
        std::count_if(all.begin(), all.end(), [&](const auto& p) { return p->BytesRead() >= n; });
    // Up to half a second more to take in late output, so it is not counted as activity while
    // waiting.
    for (int i = 0; i < 5; ++i) pump(100);

    TaskCounts before;
    Memory memory;
    for (auto& p : all) {
      const TaskCounts c = ReadTaskCounts(p->Pid());
      before.switches += c.switches;
      before.cpu_ticks += c.cpu_ticks;
      const Memory m = ReadMemory(p->Pid());
      // Summed over processes that share a program and libraries, RSS counts those pages again for
      // each one, while PSS adds up to the memory really in use. The table therefore shows PSS and
      // leaves RSS to the note.
      memory.rss_kb += m.rss_kb;
      memory.pss_kb += m.pss_kb;
      memory.private_kb += m.private_kb;
    }
    // Read while all the instances are alive, since closing them gives the memory back.
    const long long available_used = available_before - MemAvailableKb();
    std::this_thread::sleep_for(std::chrono::seconds(o_.idle_seconds));
    TaskCounts after;
    for (auto& p : all) {
      const TaskCounts c = ReadTaskCounts(p->Pid());
      after.switches += c.switches;
      after.cpu_ticks += c.cpu_ticks;
    }
    // Ticks to milliseconds: at 100 ticks a second, 3 ticks are 30 ms. A result of 0 means that no
    // whole tick was counted in any instance.
    const double cpu_ms =
        static_cast<double>(after.cpu_ticks - before.cpu_ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const long long wakeups = after.switches - before.switches;
    // Ends all the instances before the in-process figures run, which would otherwise share the
    // machine with them.
    all.clear();
    const std::string count = std::to_string(o_.instances);
    table_.Add({count + " instances waiting: memory (PSS, all)",
                Format(static_cast<double>(memory.pss_kb) / 1024, 1) + " MB", "", "", "report",
                Format(static_cast<double>(memory.pss_kb) / static_cast<double>(o_.instances), 0) + " kB each"});
    table_.Add({count + " instances waiting: CPU over " + std::to_string(o_.idle_seconds) + " s",
                Format(cpu_ms, 0) + " ms", "", "", "0", Verdict(cpu_ms == 0)});
    table_.Note(count + " instances: " + std::to_string(count_painted) + " painted in " + Format(spawn_s, 1) +
                " s; RSS summed " + Format(static_cast<double>(memory.rss_kb) / 1024, 0) + " MB; unshared " +
                Format(static_cast<double>(memory.private_kb) / 1024, 1) + " MB; machine's MemAvailable fell by " +
                Format(static_cast<double>(available_used) / 1024, 0) +
                " MB (pty and kernel buffers included, "
                "noisy on a shared host); " +
                std::to_string(wakeups) + " wake-ups in all over " + std::to_string(o_.idle_seconds) + " s");
  }

  // Google Benchmark, medians of repetitions.
  void Micro() {
    const fs::path json = fs::temp_directory_path() / ("mkd-bench-micro-" + std::to_string(::getpid()) + ".json");
    // Seven repetitions with only their aggregates reported, so the results carry names ending in
    // _median, which the lookups below ask for. The output goes to the file alone and cannot mix
    // with the table.
    const std::string command = std::string(MKD_MICRO_BENCHMARKS) +
                                " --benchmark_repetitions=7 --benchmark_report_aggregates_only=true"
                                " --benchmark_min_time=0.1 --benchmark_out_format=json --benchmark_out=" +
                                json.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      // The rest of the table is still worth printing, so a failure here costs these rows and not
      // the run.
      table_.Note("micro-benchmarks failed to run");
      return;
    }
    std::map<std::string, double> ns;
    std::map<std::string, double> bytes;
    std::ifstream in(json);
    std::string name;
    // Not a JSON parser: it relies on Google Benchmark writing one key to a line, with the name
    // ahead of the values that belong to it. `name` carries over from line to line until the next
    // one appears.
    for (std::string line; std::getline(in, line);) {
      auto value_of = [&](const std::string& key) -> std::optional<std::string> {
        // The opening quote is part of the search, so "name" does not match inside "run_name".
        const std::string quoted = "\"" + key + "\": ";
        const std::size_t at = line.find(quoted);
        if (at == std::string::npos) return std::nullopt;
        std::string v = line.substr(at + quoted.size());
        while (!v.empty() && (v.back() == ',' || v.back() == ' ')) v.pop_back();
        // Strings lose their quotes and numbers pass unchanged: after the comma is gone,
        // "BM_RenderEcho_median" in quotes becomes the bare name used as the key.
        if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
      };
      if (auto v = value_of("name")) name = *v;
      if (auto v = value_of("real_time")) ns[name] = std::stod(*v);
      if (auto v = value_of("bytes")) bytes[name] = std::stod(*v);
    }
    fs::remove(json);
    auto median = [&](const std::string& bm) {
      // A benchmark that is not in the results gives NaN and so "n/a", where find() also keeps the
      // map from growing an entry of 0.
      const auto it = ns.find(bm + "_median");
      return it == ns.end() ? NAN : it->second;
    };
    auto ns_text = [](double v) {
      if (std::isnan(v)) return std::string("n/a");
      // Time() takes microseconds: 1234 ns prints as "1.2 µs". Below that, 42.3 gives "42 ns" and
      // 5.678 gives "5.68 ns".
      if (v >= 1000) return Time(v / 1000);
      return Format(v, v < 10 ? 2 : 0) + " ns";
    };
    table_.Add({"CheckTraps, nothing pending", ns_text(median("BM_CheckTrapsNothingPending")), "", "", "report", ""});
    // The benchmark times the whole line, and 58 is its length in bytes. If the line it prints
    // changes, this divisor and the text must change with it.
    table_.Add({"PutText per byte (a 58-byte table line)", ns_text(median("BM_PutTextTableLine") / 58), "", "",
                "report", ns_text(median("BM_PutTextTableLine")) + " per line"});
    table_.Add({"PutText of one byte (the echo)", ns_text(median("BM_PutTextOneByte")), "", "", "report", ""});
    table_.Add({"one full repaint, rendered (24-bit colour)", ns_text(median("BM_FullRepaintTrueColour")), "", "",
                "report", Format(bytes["BM_FullRepaintTrueColour_median"], 0) + " B"});
    table_.Add({"one full repaint, rendered (16 colours)", ns_text(median("BM_FullRepaintAnsi16")), "", "", "report",
                Format(bytes["BM_FullRepaintAnsi16_median"], 0) + " B"});
    table_.Add({"a typed key and its erase, rendered", ns_text(median("BM_RenderEcho")), "", "", "report", ""});
  }

  Options o_;
  Table table_;
  Painted painted_;
  std::optional<std::string> dialog_;
  std::optional<std::string> whiptail_;
  // Set by Waiting() from its second reading, for the labels of its rows.
  int menu_threads_ = 0;
  int rejected_threads_ = 0;
  // Stays false until CheckEncoder has found no difference; until then the paint rows cannot read
  // "pass".
  bool encoder_checked_ = false;
};

void Usage() {
  std::cout << "usage: measure [--instances N] [--idle-seconds S] [--runs R] [--no-micro] [--menu PATH]\n"
               "  --instances N     menus waiting at once (default 500)\n"
               "  --idle-seconds S  how long the waiting figures watch (default 10)\n"
               "  --runs R          timed runs per latency figure (default 40)\n"
               "  --no-micro        leave out the Google Benchmark figures\n"
               "  --menu PATH       measure another build of the menu (run from the build directory)\n";
}

}  // namespace
}  // namespace mkd::bench

namespace {

// Returns the exit status, or none to go on and measure.
std::optional<int> ParseArguments(int argc, char** argv, mkd::bench::Options& options) {
  namespace fs = std::filesystem;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int& field) {
      // Thrown to main, which prints it and returns 1. A word that is not a number takes the same
      // way, as std::stoi throws too.
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a number");
      // The lambda holds the loop's own i by reference, so the value is used up here and not read
      // as the next option.
      field = std::stoi(argv[++i]);
    };
    if (arg == "--instances") {
      number(options.instances);
    } else if (arg == "--idle-seconds") {
      number(options.idle_seconds);
    } else if (arg == "--runs") {
      number(options.runs);
    } else if (arg == "--menu" && i + 1 < argc) {
      // Made absolute because each menu is started in run_dir, where a relative path would point
      // elsewhere.
      options.menu = fs::absolute(argv[++i]).string();
      options.run_dir = fs::path(options.menu).parent_path().string();
    } else if (arg == "--no-micro") {
      options.micro = false;
    } else {
      mkd::bench::Usage();
      // Asking for help is a success. An unknown option, or --menu without a path, prints the same
      // text but returns 2.
      return arg == "--help" ? 0 : 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Two descriptors per instance.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // Raises the soft limit to the hard one, which needs no privilege. The default 500 instances
    // need about 1000 descriptors, close to a common soft limit of 1024. If the call fails, the
    // run goes on under the old limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    mkd::bench::Options options;
    if (const auto status = ParseArguments(argc, argv, options)) return *status;
    // The Bench is a temporary that lives to the end of this statement, so all its state is gone
    // before main returns.
    mkd::bench::Bench(std::move(options)).Run();
  } catch (const std::exception& e) {
    std::cerr << "measure: " << e.what() << '\n';
    return 1;
  }
  // Also returned when rows read "MISS": the status tells that the measuring worked, not how the
  // figures came out.
  return 0;
}
