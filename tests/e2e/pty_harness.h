// A program under test in a pseudo-terminal whose other end is a real
// terminal emulator (libvterm).
//
// Everything the program writes is parsed by libvterm into a cell grid, and
// libvterm's own replies (cursor position report, device attributes, status
// strings) go back into the pty, so the program's start-up queries are
// answered the way a terminal would answer them. A test sends key bytes,
// waits until the grid satisfies a predicate, and reads cells, the cursor,
// the exit status and the line modes the program left on the terminal.
//
// Waiting is event-driven: poll() on the pty master and on a pidfd of the
// child. The timeouts are failure guards only; no result depends on them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pty_child.h"

namespace mkd {
class PtyChild;
class VtermScreen;
}  // namespace mkd

namespace mkd::e2e {

// Long enough for a loaded, shared machine running the suite in parallel.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(Rgb, Rgb) = default;
};
std::ostream& operator<<(std::ostream& out, Rgb colour);  // "#RRGGBB"

// The sixteen PC text colours by PC number (0 black, 1 blue, ... 15 white), as
// the VGA palette shows them.
Rgb VgaColour(int pc_colour);

// The code page 437 byte whose glyph is `code_point`, accepting the usual
// alternates (U+03B2 for 0xE1 and the like); none for code points outside it.
std::optional<std::uint8_t> Cp437FromCodePoint(char32_t code_point);
// The glyph of a code page 437 byte (0x00 shows as U+0020).
char32_t CodePointFromCp437(std::uint8_t byte);

struct CellPos {
  int row = 1;  // 1-based
  int col = 1;  // 1-based
  friend bool operator==(CellPos, CellPos) = default;
};
std::ostream& operator<<(std::ostream& out, CellPos pos);  // "(row, col)"

// One cell as a person sees it: reverse video is already applied to fg/bg.
// clang-format off
struct ScreenCell {
  char32_t code_point = U' ';          // an empty cell reads as U+0020
  std::optional<std::uint8_t> cp437;   // the code page 437 byte of that glyph
  Rgb fg;
  Rgb bg;
  int fg_index = -1;                   // palette index, -1 for direct colour
  int bg_index = -1;
  bool fg_default = false;             // the terminal's own default colour
  bool bg_default = false;
  bool blink = false;
  bool bold = false;
  bool reverse = false;
  int width = 1;
};
// clang-format on

enum class QueryReplies { Answer, Never };
// The program's parent in the terminal's session.
enum class JobControl {
  None,   // the program leads a session of its own (stop signals are discarded)
  Shell,  // a job-control shell leads it and runs the program as its foreground job
  // The same shell runs the program as a background job (`program &`): the
  // terminal stays the shell's until Continue() brings the job to the
  // foreground.
  ShellBackground,
};
// The job-control shell's reports, one fixed-size record per write (atomic
// on a pipe).
struct ShellMessage {
  std::int32_t kind;
  std::int32_t value;
};
inline constexpr std::int32_t kShellStarted = 'P';  // value: the job's process id
inline constexpr std::int32_t kShellStopped = 'S';  // value: the stop signal
inline constexpr std::int32_t kShellEnded = 'X';    // value: the job's wait status
inline constexpr char kShellForeground = 'f';       // command: continue the job in the foreground
inline constexpr char kShellBackground = 'b';       // command: continue the job in the background
// One report, or false at the pipe's end.
bool ReadShellMessage(int fd, ShellMessage& m);

struct JobShellPlan {
  int notify_fd = -1;       // where the reports go
  int control_fd = -1;      // the commands; -1: none come
  bool background = false;  // the job starts without the terminal, as `program &`
  // When the job stops, the shell takes the terminal back and prints its
  // notice, as an interactive shell does; false leaves the terminal to the
  // job, so that a continue sent by kill finds it still the foreground.
  bool take_terminal_at_stop = true;
};
// The session leader of the pty, as an interactive shell with job control:
// the program runs in a process group of its own that owns the terminal, so
// Ctrl-Z and SIGTSTP really stop it (in a session it led itself its group
// would be orphaned and stop signals discarded). It reports the job's start,
// its stops and its end, and continues it on a command. For PtyChildOptions'
// in_child: only system calls.
[[noreturn]] void RunJobShell(const PtyExecPlan& plan, int error_fd, const JobShellPlan& shell);

// The palette behind indexed colours 0 to 15: the VGA colours (in ANSI order),
// or libvterm's own defaults.
enum class Palette { Vga, Libvterm };

struct SessionOptions {
  int rows = 25;
  int cols = 80;
  std::string term = "xterm-256color";
  std::optional<std::string> colorterm = "truecolor";  // none: unset
  std::vector<std::string> extra_env;                  // "NAME=value"
  std::filesystem::path working_dir;                   // empty: the current one
  QueryReplies replies = QueryReplies::Answer;
  // With QueryReplies::Answer: what goes back in place of libvterm's own
  // answers to one read of the program's output (several replies, each
  // whole). Unset: libvterm's answers as they are. A test plays another
  // terminal with it: drops a reply, puts another in.
  std::function<std::string(std::string_view libvterm_replies)> answer_as;
  JobControl job_control = JobControl::None;
  Palette palette = Palette::Vga;
  // What the terminal showed before the program started, fed to the emulator
  // only (the previous shell session); may leave the cursor anywhere.
  std::string screen_before;
  // Keys typed before the program started: written into the pty before the
  // child exists, so they wait in the terminal's input queue.
  std::string type_ahead;
  // The terminal's own default colours, unlike any PC colour so that a cell
  // left in them cannot pass for black or light grey.
  Rgb default_fg{0xE5, 0xE5, 0xE5};
  Rgb default_bg{0x1C, 0x1C, 0x1C};
};

struct ExitStatus {
  enum class Kind { Exited, Signalled, StillRunning };
  Kind kind = Kind::StillRunning;
  int code = -1;   // exit code when Exited
  int signal = 0;  // signal number when Signalled
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// The ways a terminal sends F2, plain and with modifiers.
enum class F2Form {
  Xterm,           // SS3 Q
  XtermShift,      // CSI 1;2Q
  XtermCtrl,       // CSI 1;5Q
  XtermAlt,        // CSI 1;3Q
  XtermCtrlShift,  // CSI 1;6Q
  XtermOldShift,   // SS3 2 Q (modifyFunctionKeys:0)
  LinuxConsole,    // CSI [ B
  Rxvt,            // CSI 12~
  RxvtCtrl,        // CSI 12^
  RxvtAlt,         // ESC CSI 12~
  Kitty,           // CSI Q
  KittyCtrl,       // CSI 12;5~
};
std::string_view F2Bytes(F2Form form);
std::string_view F2FormName(F2Form form);
// Every form above, in that order.
std::span<const F2Form> AllF2Forms();

class PtySession;

// The screen's top left 25 x 80 cells, row by row: what a test holds a later
// screen against.
using Picture = std::vector<std::vector<ScreenCell>>;
Picture Snapshot(const PtySession& session);
// Glyph and colours as a person sees them; blanks by glyph and background
// (their glyph colour and blink cannot be seen).
bool SameCell(const ScreenCell& a, const ScreenCell& b);

// Every cell of the whole terminal a blank in the terminal's own default
// colours (what an end that empties the screen leaves for the shell): empty
// when so, else the first cell that is not, for a failure message.
std::string NotBlankInOwnColours(const PtySession& session);

// Line modes equal in every flag, control character and speed.
bool SameLineModes(const termios& a, const termios& b);
// Which fields differ, for a failure message; empty when SameLineModes.
std::string DescribeLineModeDifference(const termios& before, const termios& after);

class PtySession {
 public:
  using Predicate = std::function<bool(const PtySession&)>;

  // Starts argv[0] (looked up in PATH when it has no slash). Throws
  // std::runtime_error when the pty or the program cannot be started.
  static std::unique_ptr<PtySession> Start(const std::vector<std::string>& argv, const SessionOptions& options);
  ~PtySession();  // kills a child that is still running
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // ---- input ----
  void Send(std::string_view bytes);
  void SendF2(F2Form form) { Send(F2Bytes(form)); }
  void SendSignal(int signal_number);
  // New terminal size: the emulator's grid and the pty's (the kernel sends
  // SIGWINCH).
  void Resize(int rows, int cols);
  // Suspends (or resumes) the terminal's output, as XOFF from the terminal
  // does: the program's writes then take nothing.
  void StopOutput(bool stopped);
  // Writes to the terminal as another program on it would (the shell, a
  // background job): the bytes reach the screen past the program.
  void WriteAsAnotherProgram(std::string_view bytes);

  // ---- waiting ----
  // Pumps output until `predicate` holds (true), or until the guard timeout
  // passes or the program has ended with all its output read (false).
  bool WaitFor(const Predicate& predicate, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits for the child to end and reads all it wrote; StillRunning only
  // when the guard timeout passed.
  ExitStatus WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  bool Exited() const { return exit_.kind != ExitStatus::Kind::StillRunning; }
  // JobControl::Shell only: the program has been stopped (Ctrl-Z, SIGTSTP);
  // the shell has taken the terminal back and printed its notice.
  bool Stopped() const { return stopped_; }
  // As the shell's `fg`: gives the terminal back to the job and continues it.
  void Continue();
  // As the shell's `bg`: continues the job, the terminal staying the shell's.
  void ContinueInBackground();

  // ---- the screen ----
  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  ScreenCell Cell(int row, int col) const;  // 1-based
  // The glyphs of `length` cells from (row, col) as UTF-8 (clipped at the edge).
  std::string Text(int row, int col, int length) const;
  std::string RowText(int row) const { return Text(row, 1, cols_); }
  CellPos CursorPos() const;
  bool CursorVisible() const;
  int BellCount() const;
  // Every row as text, for failure messages.
  std::string ScreenDump() const;

  // ---- the terminal device ----
  pid_t Pid() const { return pid_; }  // the program's, also under a shell
  const termios& TermiosBefore() const { return termios_before_; }
  // The slave's line modes now; after WaitExit, what the program left behind.
  termios TermiosNow() const;
  termios TermiosAfterExit() const { return TermiosNow(); }
  // Bytes waiting in the terminal's input queue, unread: after the program
  // has ended, what the shell would read next.
  int PendingInput() const;

 private:
  PtySession() = default;
  void StartEmulator(const SessionOptions& options);
  void Spawn(const std::vector<std::string>& argv, const SessionOptions& options);
  // One round of poll(): reads output, flushes replies, notices the exit.
  // Returns false when the deadline passed with nothing to do.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  void ReadAvailable();
  void Feed(const char* bytes, std::size_t length);
  void FlushReplies();
  void Reap();
  void ReadShellMessages();
  // After the child has gone: reads everything it wrote before it ended.
  void DrainAfterExit();

  std::unique_ptr<VtermScreen> screen_;
  std::unique_ptr<PtyChild> child_;  // owns the pty's descriptors and the pidfd
  int master_fd_ = -1;
  int slave_fd_ = -1;    // the parent's own open description of the slave
  int pidfd_ = -1;       // of the direct child: the program, or the shell
  int notify_fd_ = -1;   // the shell's reports
  int control_fd_ = -1;  // commands to the shell
  pid_t child_pid_ = -1;
  pid_t pid_ = -1;
  bool stopped_ = false;
  int rows_ = 0;
  int cols_ = 0;
  bool answer_queries_ = true;
  std::function<std::string(std::string_view)> answer_as_;
  termios termios_before_{};
  ExitStatus exit_;
  bool drained_ = false;
  std::string replies_;  // libvterm output not yet written to the pty
  std::string sync_marker_;
  std::string drain_buffer_;  // output read while looking for the marker
};

}  // namespace mkd::e2e
