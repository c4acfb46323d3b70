/*
 * Runs a program on a pty, parses what it writes with a terminal emulator, and lets a caller wait
 * on the resulting screen. Start builds the emulator before the child, so the first output already
 * has a grid to land on. Pump is the single poll round behind WaitFor and WaitExit: output goes
 * through Feed, the emulator's answers queue in replies_ until the master takes them, and shell
 * reports and the pidfd set stopped_ and exit_. After the exit DrainAfterExit empties the pty and
 * sets drained_, which ends all pumping. With job control, RunJobShell sits between harness and
 * program and talks over two pipes.
 */
#include "pty_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "pty_child.h"
#include "utf8.h"
#include "vterm_screen.h"

namespace mkd::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it must come straight after the failed system call, before another
// call can overwrite it.
[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// PC colour numbers to VGA RGB: the Linux console's default palette (DAC
// values 0x00/0x15/0x2A/0x3F scaled to 8 bits); colour 6 is brown.
// clang-format off
constexpr std::array<Rgb, 16> kVgaPalette{{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};
// clang-format on

// ANSI colour index <-> PC colour number: red and blue bits swap; the same
// formula works both ways.
constexpr int SwapRedBlue(int colour) { return (colour & 0b1010) | ((colour & 1) << 2) | ((colour & 4) >> 2); }

// Code page 437 in byte order, as the PC shows it in video memory (0x01-0x1F
// and 0x7F are glyphs, not controls; 0x00 shows blank).
constexpr std::array<char16_t, 256> kCp437{{
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
}};

// Other code points renderers use for the same glyphs.
struct Alternate {
  char16_t code_point;
  std::uint8_t byte;
};
// clang-format off
constexpr std::array<Alternate, 13> kCp437Alternates{{
    {0x0000, 0x00}, {0x25C6, 0x04}, {0x00A4, 0x0F}, {0x25B6, 0x10}, {0x25C0, 0x11},
    {0x03B2, 0xE1}, {0x03BC, 0xE6}, {0x00D8, 0xE8}, {0x2126, 0xEA}, {0x00F0, 0xEB},
    {0x00F8, 0xED}, {0x2208, 0xEE}, {0xFFFD, 0xFE},
}};
// clang-format on

struct F2Row {
  F2Form form;
  std::string_view name;
  std::string_view bytes;
};
// The row order is also the order AllF2Forms gives out, so a new form goes in at its place in the
// enum. A \x escape takes in every hex digit that follows it; here each is followed by 'O', '[' or
// another escape, so none runs on.
constexpr std::array<F2Row, 12> kF2Forms{{
    {F2Form::Xterm, "xterm SS3 Q", "\x1bOQ"},
    {F2Form::XtermShift, "xterm Shift CSI 1;2Q", "\x1b[1;2Q"},
    {F2Form::XtermCtrl, "xterm Ctrl CSI 1;5Q", "\x1b[1;5Q"},
    {F2Form::XtermAlt, "xterm Alt CSI 1;3Q", "\x1b[1;3Q"},
    {F2Form::XtermCtrlShift, "xterm Ctrl+Shift CSI 1;6Q", "\x1b[1;6Q"},
    {F2Form::XtermOldShift, "old xterm Shift SS3 2 Q", "\x1bO2Q"},
    {F2Form::LinuxConsole, "Linux console CSI [ B", "\x1b[[B"},
    {F2Form::Rxvt, "rxvt CSI 12~", "\x1b[12~"},
    {F2Form::RxvtCtrl, "rxvt Ctrl CSI 12^", "\x1b[12^"},
    {F2Form::RxvtAlt, "rxvt Alt ESC CSI 12~", "\x1b\x1b[12~"},
    {F2Form::Kitty, "kitty CSI Q", "\x1b[Q"},
    {F2Form::KittyCtrl, "kitty Ctrl CSI 12;5~", "\x1b[12;5~"},
}};

// Copied out of the table at compile time into static storage, so the span AllF2Forms returns
// stays valid and cannot disagree with the table.
constexpr std::array<F2Form, kF2Forms.size()> kF2FormOrder = [] {
  std::array<F2Form, kF2Forms.size()> forms{};
  for (std::size_t i = 0; i < kF2Forms.size(); ++i) forms[i] = kF2Forms[i].form;
  return forms;
}();

// The reference is to a static row, so the views taken from it outlive the call. A value with no
// row, such as an integer cast to F2Form, throws.
const F2Row& FindF2(F2Form form) {
  for (const F2Row& row : kF2Forms) {
    if (row.form == form) return row;
  }
  throw std::invalid_argument("unknown F2 form");
}

struct FlagName {
  // May cover several bits: a field such as CSIZE is compared and printed as one masked value.
  tcflag_t flag;
  const char* name;
};
// clang-format off
constexpr FlagName kInputFlags[] = {
    {IGNBRK, "IGNBRK"}, {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},
    {INPCK, "INPCK"},   {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},
    {ICRNL, "ICRNL"},   {IUCLC, "IUCLC"},   {IXON, "IXON"},     {IXANY, "IXANY"},
    {IXOFF, "IXOFF"},   {IMAXBEL, "IMAXBEL"}, {IUTF8, "IUTF8"},
};
// clang-format on
constexpr FlagName kOutputFlags[] = {
    {OPOST, "OPOST"}, {OLCUC, "OLCUC"},   {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"},
    {ONOCR, "ONOCR"}, {ONLRET, "ONLRET"}, {OFILL, "OFILL"}, {OFDEL, "OFDEL"},
};
// The speed bits of c_cflag have no row here, so a change in them shows up under "other bits" in
// DescribeFlags.
constexpr FlagName kControlFlags[] = {
    {CSIZE, "CSIZE"},   {CSTOPB, "CSTOPB"}, {CREAD, "CREAD"},   {PARENB, "PARENB"},
    {PARODD, "PARODD"}, {HUPCL, "HUPCL"},   {CLOCAL, "CLOCAL"}, {CRTSCTS, "CRTSCTS"},
};
// clang-format off
constexpr FlagName kLocalFlags[] = {
    {ISIG, "ISIG"},     {ICANON, "ICANON"},   {ECHO, "ECHO"},     {ECHOE, "ECHOE"},
    {ECHOK, "ECHOK"},   {ECHONL, "ECHONL"},   {NOFLSH, "NOFLSH"}, {TOSTOP, "TOSTOP"},
    {ECHOCTL, "ECHOCTL"}, {ECHOPRT, "ECHOPRT"}, {ECHOKE, "ECHOKE"}, {FLUSHO, "FLUSHO"},
    {PENDIN, "PENDIN"}, {IEXTEN, "IEXTEN"},
};
// clang-format on
struct CcName {
  int index;
  const char* name;
};
constexpr CcName kControlChars[] = {
    {VINTR, "VINTR"},       {VQUIT, "VQUIT"},     {VERASE, "VERASE"}, {VKILL, "VKILL"},
    {VEOF, "VEOF"},         {VTIME, "VTIME"},     {VMIN, "VMIN"},     {VSTART, "VSTART"},
    {VSTOP, "VSTOP"},       {VSUSP, "VSUSP"},     {VEOL, "VEOL"},     {VREPRINT, "VREPRINT"},
    {VDISCARD, "VDISCARD"}, {VWERASE, "VWERASE"}, {VLNEXT, "VLNEXT"}, {VEOL2, "VEOL2"},
};

// Compares the two words one named mask at a time and gathers the masks in `named`, so that
// whatever is left over can be compared at the end. Turning ECHO off gives "lflag ECHO: 8 -> 0; ",
// the masked values in hex.
template <std::size_t N>
void DescribeFlags(std::ostringstream& out, const char* field, const FlagName (&names)[N], tcflag_t before,
                   tcflag_t after) {
  tcflag_t named = 0;
  for (const FlagName& f : names) {
    named |= f.flag;
    if ((before & f.flag) != (after & f.flag)) {
      out << field << ' ' << f.name << ": " << std::hex << (before & f.flag) << " -> " << (after & f.flag) << std::dec
          << "; ";
    }
  }
  // Catches a difference in a bit the table does not name, so no change in the word goes
  // unreported.
  if ((before & ~named) != (after & ~named)) {
    out << field << " other bits: " << std::hex << (before & ~named) << " -> " << (after & ~named) << std::dec << "; ";
  }
}

// A failed write is dropped, as the shell has nobody else to tell; it learns that the harness has
// gone from the end of the control pipe.
void WriteShellMessage(int fd, std::int32_t kind, std::int32_t value) {
  const ShellMessage m{kind, value};
  ssize_t ignored = write(fd, &m, sizeof m);
  (void)ignored;
}

// A shell's words when its foreground job stops, so that a resumed program
// finds its screen written over, as under bash.
constexpr std::string_view kStoppedNotice = "\r\n[1]+  Stopped\r\n$ ";

}  // namespace

// Blocks while the pipe is empty and a writer is left. ReadShellMessages therefore polls first,
// while Spawn waits here on purpose. End of file, an error other than EINTR and a short record all
// give false.
bool ReadShellMessage(int fd, ShellMessage& m) {
  ssize_t n;
  do {
    n = read(fd, &m, sizeof m);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof m);
}

// Forks the job, then serves two sources in one loop: SIGCHLD through a signalfd for stops and the
// end, and the control pipe for commands. It leaves only by _exit, once the job has ended or the
// harness has closed its end of the pipe.
[[noreturn]] void RunJobShell(const PtyExecPlan& plan, int error_fd, const JobShellPlan& shell) {
  const int notify_fd = shell.notify_fd;
  const int control_fd = shell.control_fd;
  const bool background = shell.background;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Blocked before the fork, so that a job which ends at once leaves its SIGCHLD pending for the
  // signalfd. A signalfd also needs the signal blocked, or the default action would discard it.
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  const pid_t job = fork();
  if (job < 0) PtyExecFailed(error_fd, errno);
  if (job == 0) {
    setpgid(0, 0);
    // Taking the terminal from the background needs SIGTTOU held off.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, nullptr);
    // Done before the exec, so the program owns the terminal from its first instruction. A
    // background job skips it and the terminal stays with the shell's group.
    if (!background) tcsetpgrp(STDIN_FILENO, getpid());
    PtyResetSignals();
    PtyExec(plan, error_fd);
  }
  // The shell's own copy: held open here, it would keep the other end from seeing end of file even
  // after the job had dropped its copy.
  close(error_fd);
  setpgid(job, job);  // also here: whichever runs first
  // While the job holds the terminal the shell is in a background group, and its tcsetpgrp at a
  // stop would otherwise stop the shell itself. Set after the fork, because an ignored signal
  // stays ignored across exec and the program would inherit it.
  signal(SIGTTOU, SIG_IGN);
  // The job leads its own group, so this number is its group id as well.
  WriteShellMessage(notify_fd, kShellStarted, job);

  const int child_events = signalfd(-1, &chld, SFD_CLOEXEC);
  for (;;) {
    pollfd fds[2] = {{child_events, POLLIN, 0}, {control_fd, POLLIN, 0}};
    // An interrupted poll leaves revents unusable, so the round starts again.
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      ssize_t ignored = read(child_events, &info, sizeof info);
      (void)ignored;
      int status = 0;
      // Pending SIGCHLDs merge into one, so a stop and an end close together may give a single
      // wakeup. The loop asks for changes until there are none, and the contents of `info` are not
      // used.
      while (waitpid(job, &status, WNOHANG | WUNTRACED) == job) {
        if (WIFSTOPPED(status)) {
          if (shell.take_terminal_at_stop) {
            tcsetpgrp(STDIN_FILENO, getpgrp());
            ignored = write(STDOUT_FILENO, kStoppedNotice.data(), kStoppedNotice.size());
            (void)ignored;
          }
          // Sent after the terminal has been taken back and the notice written, so once Stopped()
          // is true both have happened.
          WriteShellMessage(notify_fd, kShellStopped, WSTOPSIG(status));
        } else {
          // The raw wait status goes over the pipe and FromWaitStatus decodes it in the harness.
          // The shell's own exit status of 0 says nothing about the job.
          WriteShellMessage(notify_fd, kShellEnded, status);
          _exit(0);
        }
      }
    }
    // When the harness closes its end, POLLHUP can come without POLLIN; the read below then
    // returns 0 and takes the branch that kills the job.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char command = 0;
      if (read(control_fd, &command, 1) != 1) {
        // The negative id reaches the job's whole process group, including children it started
        // there.
        kill(-job, SIGKILL);  // the harness has gone
        _exit(1);
      }
      if (command == kShellForeground) {
        // The terminal comes first: a job continued before it owned the terminal could be stopped
        // again by SIGTTIN or SIGTTOU at its first read or mode change.
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
      }
      if (command == kShellBackground) kill(-job, SIGCONT);
    }
  }
}

// ---------------------------------------------------------------------------
// Free helpers

std::ostream& operator<<(std::ostream& out, Rgb colour) {
  // Room for '#', six hex digits and the null. Formatting here instead of with std::hex leaves the
  // caller's stream flags alone. Brown comes out as #AA5500.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", colour.r, colour.g, colour.b);
  return out << text;
}

std::ostream& operator<<(std::ostream& out, CellPos pos) { return out << '(' << pos.row << ", " << pos.col << ')'; }

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  switch (status.kind) {
    case ExitStatus::Kind::Exited: return out << "exited with status " << status.code;
    case ExitStatus::Kind::Signalled: return out << "killed by signal " << status.signal;
    case ExitStatus::Kind::StillRunning: return out << "still running";
  }
  return out;
}

// Only 0 to 15 are valid. A negative number becomes a huge index in the cast, so at() throws
// std::out_of_range for it as it does for 16.
Rgb VgaColour(int pc_colour) { return kVgaPalette.at(static_cast<std::size_t>(pc_colour)); }

std::optional<std::uint8_t> Cp437FromCodePoint(char32_t code_point) {
  // Starts at 1 because bytes 0x00 and 0x20 both show U+0020, and a space must come back as 0x20.
  for (std::size_t byte = 1; byte < kCp437.size(); ++byte) {
    if (kCp437[byte] == code_point) return static_cast<std::uint8_t>(byte);
  }
  // Reached only when the main table has no match, so an exact glyph wins over an alternate.
  // U+03B2 is not in the main table and comes out here as 0xE1.
  for (const Alternate& a : kCp437Alternates) {
    if (a.code_point == code_point) return a.byte;
  }
  return std::nullopt;
}

char32_t CodePointFromCp437(std::uint8_t byte) { return kCp437[byte]; }

std::string_view F2Bytes(F2Form form) { return FindF2(form).bytes; }
std::string_view F2FormName(F2Form form) { return FindF2(form).name; }

std::span<const F2Form> AllF2Forms() { return kF2FormOrder; }

// Compared field by field, since a memcmp of the whole struct would also compare padding bytes,
// which carry no meaning.
bool SameLineModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Each difference ends in "; ", so several run together on one line.
std::string DescribeLineModeDifference(const termios& before, const termios& after) {
  std::ostringstream out;
  DescribeFlags(out, "iflag", kInputFlags, before.c_iflag, after.c_iflag);
  DescribeFlags(out, "oflag", kOutputFlags, before.c_oflag, after.c_oflag);
  DescribeFlags(out, "cflag", kControlFlags, before.c_cflag, after.c_cflag);
  DescribeFlags(out, "lflag", kLocalFlags, before.c_lflag, after.c_lflag);
  if (before.c_line != after.c_line) out << "c_line; ";
  for (const CcName& cc : kControlChars) {
    if (before.c_cc[cc.index] != after.c_cc[cc.index]) {
      // The int conversion prints the number; an unsigned char would go to the stream as a raw
      // control character.
      out << cc.name << ": " << int{before.c_cc[cc.index]} << " -> " << int{after.c_cc[cc.index]} << "; ";
    }
  }
  if (cfgetispeed(&before) != cfgetispeed(&after) || cfgetospeed(&before) != cfgetospeed(&after)) {
    out << "speed; ";
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// The emulator end

void PtySession::StartEmulator(const SessionOptions& options) {
  VtermOptions terminal;
  // An xterm has an alternate screen; a program that uses it must show the
  // same picture there.
  terminal.alternate_screen = true;
  terminal.bold_is_bright = true;
  terminal.default_colours =
      VtermOptions::DefaultColours{{options.default_fg.r, options.default_fg.g, options.default_fg.b},
                                   {options.default_bg.r, options.default_bg.g, options.default_bg.b}};
  if (options.palette == Palette::Vga) {
    std::array<VtRgb, 16> palette{};
    for (int ansi = 0; ansi < 16; ++ansi) {
      // The terminal's palette is in ANSI order and the VGA table in PC order. ANSI 1 (red)
      // becomes PC 4, {AA, 00, 00}; ANSI 3 becomes PC 6, brown.
      const Rgb rgb = VgaColour(SwapRedBlue(ansi));
      palette[static_cast<std::size_t>(ansi)] = {rgb.r, rgb.g, rgb.b};
    }
    terminal.palette = palette;
  }
  screen_ = std::make_unique<VtermScreen>(options.rows, options.cols, terminal);
  rows_ = options.rows;
  cols_ = options.cols;
  answer_queries_ = options.replies == QueryReplies::Answer;
  answer_as_ = options.answer_as;
  if (!options.screen_before.empty()) {
    // Not the program's output: nothing the terminal says about it goes back.
    screen_->Feed(options.screen_before);
    // Left in place, these answers would be picked up by the first Feed and sent to the program as
    // if it had asked for them.
    screen_->TakeReplies();
  }
}

// Puts together the child's environment and, for job control, the two pipes, starts the child, and
// copies its descriptors and ids into the session. On return pid_ names the program itself, even
// when a shell is the direct child.
void PtySession::Spawn(const std::vector<std::string>& argv, const SessionOptions& options) {
  if (argv.empty()) throw std::invalid_argument("PtySession::Start: empty argv");

  PtyChildOptions child;
  child.rows = options.rows;
  child.cols = options.cols;
  // Our own open file description of the slave, non-blocking and apart from
  // the child's: it keeps the pty alive after the child has gone, reads the
  // line modes the child left, and carries the end-of-output marker.
  child.keep_slave = true;
  child.type_ahead = options.type_ahead;
  std::vector<std::string> env = TerminalEnvironment(
      options.term, options.colorterm ? std::optional<std::string_view>(*options.colorterm) : std::nullopt);
  for (const std::string& extra : options.extra_env) {
    // The '=' is kept in the name, so an extra "TERM=vt100" replaces "TERM=..." but leaves
    // "TERMINFO=..." alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  child.env = std::move(env);
  child.working_dir = options.working_dir.string();

  int notify[2] = {-1, -1};
  int control[2] = {-1, -1};
  const bool shell = options.job_control != JobControl::None;
  const bool background = options.job_control == JobControl::ShellBackground;
  if (shell) {
    // Close-on-exec keeps the pipe ends out of the program. A copy of the control pipe's write end
    // there would hide the harness's going from the shell.
    if (pipe2(notify, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) ThrowErrno("pipe2");
    child.in_child = [&](const PtyExecPlan& plan, int exec_error_fd) {
      close(notify[0]);
      // If the shell kept this write end it would hold its own control pipe open and never read
      // the end of file that tells it the harness has gone.
      close(control[1]);
      RunJobShell(plan, exec_error_fd, {notify[1], control[0], background, true});
    };
  }
  try {
    child_ = PtyChild::Start(argv, child);
  } catch (...) {
    // Until the start succeeds only these local arrays hold the pipe ends, so they are closed here
    // before the exception goes on. -1 marks a pipe that was not made.
    for (int fd : {notify[0], notify[1], control[0], control[1]}) {
      if (fd >= 0) close(fd);
    }
    throw;
  }
  master_fd_ = child_->MasterFd();
  slave_fd_ = child_->SlaveFd();
  pidfd_ = child_->PidFd();
  child_pid_ = child_->Pid();
  termios_before_ = child_->LineModesAtStart();
  if (shell) {
    // The harness must drop its own write end, or the ReadShellMessage below would block for good
    // if the shell died without reporting.
    close(notify[1]);
    close(control[0]);
    // Stored in members before anything below can throw, so the destructor closes them.
    notify_fd_ = notify[0];
    control_fd_ = control[1];
  }
  pid_ = child_pid_;
  if (shell) {
    // The shell's first word is the job's process id.
    ShellMessage m{};
    if (!ReadShellMessage(notify_fd_, m) || m.kind != kShellStarted) {
      throw std::runtime_error("the job-control shell did not start the program");
    }
    // From here signals and Pid() mean the job, while child_pid_ still names the shell.
    pid_ = m.value;
  }
  // An APC string (ESC _ ... ESC \), which a terminal does not print. It holds no newline, so
  // ONLCR cannot change it on its way through the pty, and the process id keeps it apart from
  // ordinary output.
  sync_marker_ = "\x1b_mkd-e2e-end-of-output-" + std::to_string(pid_) + "\x1b\\";
}

std::unique_ptr<PtySession> PtySession::Start(const std::vector<std::string>& argv, const SessionOptions& options) {
  // The constructor is private, so make_unique cannot reach it. Ownership is taken at once, so
  // that if Spawn throws the destructor still cleans up.
  std::unique_ptr<PtySession> session(new PtySession());
  session->StartEmulator(options);
  session->Spawn(argv, options);
  return session;
}

// child_ is null when the start failed, and the two ids differ only under a shell. A job known to
// have ended is not signalled, since its id may belong to another process by then.
PtySession::~PtySession() {
  // The shell's job first; the direct child is ended and reaped by its
  // PtyChild.
  if (child_ && !child_->WaitStatus() && pid_ != child_pid_ && !Exited()) kill(pid_, SIGKILL);
  child_.reset();
  for (int fd : {notify_fd_, control_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// ---------------------------------------------------------------------------
// Pumping

void PtySession::Feed(const char* bytes, std::size_t length) {
  screen_->Feed(std::string_view(bytes, length));
  // Taken even when no answers are wanted, or they would pile up in the emulator.
  const std::string own = screen_->TakeReplies();
  // answer_as_ is called only when there is something to replace, and may return an empty string
  // to send nothing.
  if (answer_queries_ && !Exited() && !own.empty()) replies_ += answer_as_ ? answer_as_(own) : own;
  FlushReplies();
}

void PtySession::FlushReplies() {
  // After the exit the bytes would only sit in the input queue, where PendingInput would count
  // them as keys left for the shell.
  if (Exited()) replies_.clear();
  while (!replies_.empty()) {
    const ssize_t n = write(master_fd_, replies_.data(), replies_.size());
    if (n <= 0) return;  // EAGAIN: poll() tells when there is room again
    // A short write removes only what was taken; the rest keeps its order, and Pump asks for
    // POLLOUT as long as any is left.
    replies_.erase(0, static_cast<std::size_t>(n));
  }
}

void PtySession::ReadAvailable() {
  child_->ReadAvailable([this](std::string_view bytes) { Feed(bytes.data(), bytes.size()); });
}

namespace {

// A status that is neither an exit nor a death by signal gives the default, StillRunning.
ExitStatus FromWaitStatus(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::Exited, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signalled, -1, WTERMSIG(status)};
  return {};
}

}  // namespace

void PtySession::ReadShellMessages() {
  if (notify_fd_ < 0) return;
  for (;;) {
    pollfd p{notify_fd_, POLLIN, 0};
    // The pipe is blocking, so each read is preceded by a poll that does not wait. At the pipe's
    // end only POLLHUP is set and the loop stops.
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    ShellMessage m{};
    if (!ReadShellMessage(notify_fd_, m)) return;
    if (m.kind == kShellStopped) stopped_ = true;
    if (m.kind == kShellEnded) {
      // A job can be killed while stopped, and must not count as both stopped and ended.
      stopped_ = false;
      exit_ = FromWaitStatus(m.value);
    }
  }
}

// The shell writes its last report before it exits, so once it has been reaped that report is
// already in the pipe. Reading it first lets the job's status take precedence over the shell's.
void PtySession::Reap() {
  const std::optional<int> reaped = child_->TryReap();
  if (!reaped) return;
  const int status = *reaped;
  ReadShellMessages();
  // A shell reports its job's status; its own counts only when it died first.
  if (!Exited()) exit_ = FromWaitStatus(status);
}

void PtySession::DrainAfterExit() {
  if (drained_) return;
  // Set on entry: from here on Pump does nothing, and the loop below is the only reader of the
  // master.
  drained_ = true;
  replies_.clear();
  // The kernel hands pty output to the master asynchronously, so a child's
  // last bytes can still be on their way when it has been reaped. A marker
  // written into the slave after the exit comes out behind all of them.
  const ssize_t n = write(slave_fd_, sync_marker_.data(), sync_marker_.size());
  const bool marker_sent = n == static_cast<ssize_t>(sync_marker_.size());
  const Clock::time_point deadline = Clock::now() + kDefaultTimeout;
  char buffer[65536];
  for (;;) {
    // The whole buffer is searched after each read, because the marker can arrive split over two
    // of them.
    const auto marker = drain_buffer_.find(sync_marker_);
    if (marker != std::string::npos) {
      drain_buffer_.erase(marker, sync_marker_.size());
      break;
    }
    // Without the marker (output stopped by flow control), a quiet moment is
    // the best available sign that nothing more is coming.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With the marker on its way, waits up to what is left of the guard time. Without it, the loop
    // ends after 200 ms in which nothing arrives.
    const int wait_ms = marker_sent ? static_cast<int>(std::max<long>(0, remaining.count())) : 200;
    pollfd p{master_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = read(master_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    drain_buffer_.append(buffer, static_cast<std::size_t>(got));
  }
  // Given to the emulator only now that the marker has been cut out, and not through Feed, which
  // also deals with replies.
  screen_->Feed(drain_buffer_);
  screen_->TakeReplies();  // the program has gone: nothing goes back
  drain_buffer_.clear();
}

bool PtySession::Pump(Clock::time_point deadline) {
  if (drained_) return false;
  // Tried before the poll, so POLLOUT is asked for only when something is left over; a master with
  // room would otherwise wake every round at once.
  FlushReplies();
  pollfd fds[3] = {
      {master_fd_, static_cast<short>(POLLIN | (replies_.empty() ? 0 : POLLOUT)), 0},
      {pidfd_, POLLIN, 0},
      {notify_fd_, POLLIN, 0},  // poll() skips a negative fd
  };
  // Rounded up: with 0.4 ms left this gives 1 and one more poll, where rounding down would give 0
  // and end the wait early.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) return false;
  // Capped at a minute so the value fits poll's int; callers with a longer deadline simply come
  // round again.
  const int ready = poll(fds, 3, static_cast<int>(std::min<long>(remaining, 60'000)));
  if (ready < 0) {
    // Counts as a round, so the caller checks its condition and comes back; the deadline is tested
    // again there.
    if (errno == EINTR) return true;
    ThrowErrno("poll");
  }
  // A timeout may come from the cap alone, so only a passed deadline gives false.
  if (ready == 0) return Clock::now() < deadline;
  if ((fds[0].revents & POLLIN) != 0) ReadAvailable();
  if ((fds[0].revents & POLLOUT) != 0) FlushReplies();
  // Under a shell this can set exit_ before the output has been drained, so drained_, not
  // Exited(), tells when the screen is complete.
  if ((fds[2].revents & POLLIN) != 0) ReadShellMessages();
  if ((fds[1].revents & POLLIN) != 0) {
    // Handled last, so output and reports that arrived in the same round are taken in before the
    // exit.
    Reap();
    if (Exited()) DrainAfterExit();
  }
  return true;
}

// The predicate is tested before any waiting, so a condition that already holds returns at once.
// It is tested once more after the last round, because the final drain may have changed the
// screen.
bool PtySession::WaitFor(const Predicate& predicate, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (predicate(*this)) return true;
    if (drained_ || !Pump(deadline)) return predicate(*this);
  }
}

ExitStatus PtySession::WaitExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Runs until drained_, not just until the exit is known, so that all the output is on the screen
  // when this returns.
  while (!drained_ && Pump(deadline)) {
  }
  return exit_;
}

// ---------------------------------------------------------------------------
// Input

void PtySession::WriteAsAnotherProgram(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(slave_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ThrowErrno("write to the pty's slave");
    } else {
      // This thread is also the pty's only reader: when the output queue is full, nothing but
      // reading the master makes room for the rest.
      ReadAvailable();
    }
  }
}

void PtySession::Send(std::string_view bytes) {
  // One deadline for the whole call, not one for each partial write.
  const Clock::time_point deadline = Clock::now() + kDefaultTimeout;
  while (!bytes.empty()) {
    if (drained_) return;  // nobody is reading any more
    const ssize_t n = write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno("write to pty");
    // The input queue is full: keep reading the program's output meanwhile,
    // or a program blocked on its own output would never make room.
    pollfd p{master_fd_, POLLIN | POLLOUT, 0};
    // The wait is short so that the deadline below is looked at even when nothing happens on the
    // pty.
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) ReadAvailable();
    if (Clock::now() > deadline) throw std::runtime_error("pty input stayed full");
  }
}

void PtySession::SendSignal(int signal_number) {
  // kill() with 0 or -1 would hit a whole group or every process it may signal, so an unset id is
  // kept out. The signal goes to the program alone, not to its group.
  if (pid_ > 0 && !Exited()) kill(pid_, signal_number);
}

void PtySession::Continue() {
  if (control_fd_ < 0) throw std::logic_error("Continue() needs JobControl::Shell");
  // The shell sends no report when a job continues, so the flag is cleared here; the next stop
  // report sets it again.
  stopped_ = false;
  const char command = kShellForeground;
  if (write(control_fd_, &command, 1) != 1) ThrowErrno("write to the shell");
}

void PtySession::ContinueInBackground() {
  if (control_fd_ < 0) throw std::logic_error("ContinueInBackground() needs JobControl::Shell");
  stopped_ = false;
  // The shell answers this one with SIGCONT alone, so a job that then reads the terminal can be
  // stopped again.
  const char command = kShellBackground;
  if (write(control_fd_, &command, 1) != 1) ThrowErrno("write to the shell");
}

void PtySession::Resize(int rows, int cols) {
  // The grid changes before the kernel is told, so what the program draws in answer to SIGWINCH
  // meets a screen already of the new size.
  screen_->Resize(rows, cols);
  rows_ = rows;
  cols_ = cols;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) != 0) ThrowErrno("TIOCSWINSZ");
}

void PtySession::StopOutput(bool stopped) {
  // While output is stopped the end marker cannot be written either, so DrainAfterExit falls back
  // on its quiet period.
  if (tcflow(slave_fd_, stopped ? TCOOFF : TCOON) != 0) ThrowErrno("tcflow");
}

// ---------------------------------------------------------------------------
// The screen

ScreenCell PtySession::Cell(int row, int col) const {
  // Coordinates start at 1: on a 25 x 80 screen (25, 80) is the last valid cell, and (0, 1) or (1,
  // 81) throws.
  if (row < 1 || row > rows_ || col < 1 || col > cols_) {
    std::ostringstream what;
    what << "cell " << CellPos{row, col} << " is outside the " << rows_ << 'x' << cols_ << " screen";
    throw std::out_of_range(what.str());
  }
  const VtCell raw = screen_->Cell(row, col);
  ScreenCell cell;
  cell.code_point = raw.code_point;
  cell.cp437 = Cp437FromCodePoint(cell.code_point);
  cell.width = raw.width;
  cell.blink = raw.blink;
  cell.bold = raw.bold;
  cell.reverse = raw.reverse;
  cell.fg_default = raw.fg.is_default;
  cell.bg_default = raw.bg.is_default;
  cell.fg_index = raw.fg.index;
  cell.bg_index = raw.bg.index;
  cell.fg = {raw.fg.red, raw.fg.green, raw.fg.blue};
  cell.bg = {raw.bg.red, raw.bg.green, raw.bg.blue};
  // Index and default flag move with their colour. Reversed default colours give fg #1C1C1C on bg
  // #E5E5E5. `reverse` stays true as information, so a caller must not swap again.
  if (cell.reverse) {
    std::swap(cell.fg, cell.bg);
    std::swap(cell.fg_index, cell.bg_index);
    std::swap(cell.fg_default, cell.bg_default);
  }
  return cell;
}

std::string PtySession::Text(int row, int col, int length) const {
  std::string out;
  // Clipped on the right only: from column 78 a length of 5 on 80 columns gives cells 78 to 80. A
  // bad row or a column below 1 makes Cell throw.
  for (int c = col; c < col + length && c <= cols_; ++c) {
    AppendUtf8(out, Cell(row, c).code_point);
  }
  return out;
}

CellPos PtySession::CursorPos() const { return {screen_->CursorRow(), screen_->CursorCol()}; }

bool PtySession::CursorVisible() const { return screen_->CursorVisible(); }

int PtySession::BellCount() const { return screen_->BellCount(); }

std::string PtySession::ScreenDump() const {
  std::ostringstream out;
  for (int row = 1; row <= rows_; ++row) {
    out << std::setw(2) << row << " |" << RowText(row) << "|\n";
  }
  out << "cursor " << CursorPos() << (CursorVisible() ? " visible" : " hidden") << ", " << (stopped_ ? "stopped" : "")
      << exit_ << '\n';
  return out.str();
}

Picture Snapshot(const PtySession& session) {
  // The size is fixed whatever the session's: a smaller screen makes Cell throw, and cells beyond
  // 25 x 80 are left out. Screen cell (1, 1) is picture[0][0].
  Picture picture(25, std::vector<ScreenCell>(80));
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) picture[row - 1][col - 1] = session.Cell(row, col);
  }
  return picture;
}

bool SameCell(const ScreenCell& a, const ScreenCell& b) {
  if (a.code_point != b.code_point || a.bg != b.bg) return false;
  // Colours are compared as RGB, so a default colour equals an indexed one of the same value.
  // Bold, reverse and width are not compared. Two spaces on the same background match whatever
  // their glyph colour.
  return a.code_point == U' ' || (a.fg == b.fg && a.blink == b.blink);
}

std::string NotBlankInOwnColours(const PtySession& session) {
  for (int row = 1; row <= session.Rows(); ++row) {
    for (int col = 1; col <= session.Cols(); ++col) {
      const ScreenCell c = session.Cell(row, col);
      // Goes by the default flags, not by RGB, so a cell explicitly painted in the same shade as
      // the default does not pass.
      if (c.code_point == U' ' && c.bg_default && c.fg_default) continue;
      std::ostringstream out;
      out << CellPos{row, col} << " is not a blank in the terminal's own colours: U+" << std::hex
          << static_cast<std::uint32_t>(c.code_point) << std::dec << " fg " << c.fg << " bg " << c.bg;
      return out.str();
    }
  }
  return {};
}

int PtySession::PendingInput() const {
  int count = 0;
  // In canonical mode Linux counts only finished lines, so "ab" typed without a newline reads as
  // 0.
  if (ioctl(slave_fd_, FIONREAD, &count) != 0) ThrowErrno("FIONREAD");
  return count;
}

termios PtySession::TermiosNow() const {
  termios now{};
  // Asks through the harness's own slave descriptor, which is still open after the program has
  // ended.
  if (tcgetattr(slave_fd_, &now) != 0) ThrowErrno("tcgetattr");
  return now;
}

}  // namespace mkd::e2e
