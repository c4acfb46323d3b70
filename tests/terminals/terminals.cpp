/*
 * Drives tmux, GNU screen, xterm and xterm.js behind the one Terminal interface, so that a caller
 * can start a script in any of them, type, press keys, resize and read the screen back as a
 * Snapshot. MakeTerminal and MakeTmux hand out an object that is not running yet; Start must come
 * first, since the other calls use the socket, display or descriptors it sets up, and it throws
 * CannotStart when a needed program is missing. Input goes through the terminal's own tools or,
 * for xterm.js, as lines to a Node process. Screens come back as a text dump, from a client
 * attached in libvterm, or as a snapshot line from Node, and end up as the same TermCells. The
 * destructors take things down in a fixed order, also after a Start that failed halfway.
 */
#include "terminals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "process.h"
#include "pty_harness.h"

namespace mkd::terminals {
namespace {

namespace fs = std::filesystem;

// What every terminal's programs get: a UTF-8 locale, and nothing of a
// terminal the suite itself may run in. The script inside sets COLORTERM.
const std::vector<std::string> kBaseEnv = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "TMUX",   "TMUX_PANE", "STY",
                                           "COLORTERM",      "WINDOWID",     "DISPLAY"};

// The additions go after the base entries, which matters where both name one variable: kBaseEnv
// holds the bare DISPLAY that removes it, and Xterm adds its own DISPLAY=... behind that.
std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Two lower-case digits per byte, so that newlines and spaces in the data cannot break the line
// protocol spoken with Node: ESC O Q becomes 1b4f51.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Takes whole pairs only: an odd last digit is left out, and an empty string gives an empty
  // result.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The xterm sequences for F2 and its modified forms, which xterm, xterm.js
// and (from the terminal outside it) GNU screen send.
std::string XtermBytes(Key key) {
  // The number after the semicolon is 1 plus the modifier bits (Shift 1, Alt 2, Ctrl 4): hence 2
  // for Shift, 3 for Alt and 5 for Ctrl. Plain F2 has no parameter and uses the short SS3 form.
  switch (key) {
    case Key::Enter: return "\r";
    case Key::Backspace: return "\x7f";
    case Key::F2: return "\033OQ";
    case Key::ShiftF2: return "\033[1;2Q";
    case Key::CtrlF2: return "\033[1;5Q";
    case Key::AltF2: return "\033[1;3Q";
  }
  return {};
}

// A cell of a client attached in libvterm, as the terminal drew it.
TermCell FromLibvterm(const e2e::ScreenCell& v) {
  TermCell t;
  t.code_point = v.code_point;
  // The order of the tests counts: the default flag wins, then a palette index of 0 or more, and
  // only a cell with neither is taken as direct RGB.
  t.fg = v.fg_default      ? Colour{Colour::Kind::Default}
         : v.fg_index >= 0 ? Colour::Indexed(v.fg_index)
                           : Colour::Direct(v.fg.r, v.fg.g, v.fg.b);
  t.bg = v.bg_default      ? Colour{Colour::Kind::Default}
         : v.bg_index >= 0 ? Colour::Indexed(v.bg_index)
                           : Colour::Direct(v.bg.r, v.bg.g, v.bg.b);
  t.blink = v.blink;
  // Marks the cell as known; Tmux::Read uses this flag to tell the cells its dump covered from the
  // gaps.
  t.read = true;
  return t;
}

// ---------------------------------------------------------------------------
// tmux: a server of its own on a socket in the run directory, no
// configuration file, the pane exactly the requested size.

class Tmux : public Terminal {
 public:
  // The default lets tmux send 24-bit colour to a client whose TERM is xterm-256color, and names
  // no COLORTERM for it. The leading comma is there because Start appends the text to an option
  // tmux already has a value for.
  explicit Tmux(std::string default_terminal, TmuxOuter outer = {",xterm-256color:RGB", ""})
      : term_(std::move(default_terminal)), outer_(std::move(outer)) {}
  ~Tmux() override {
    // The client goes before the server it is attached to.
    client_.reset();
    // Three cases: the pid is known and the server is ended by it; Start failed between creating
    // the socket and reading the pid, so the server is asked over the socket; or nothing was
    // started and nothing is done.
    if (server_ > 0) {
      EndDaemon(server_);
    } else if (!socket_.empty() && Exists(socket_)) {
      Run(Command({"kill-server"}), kBaseEnv, milliseconds(2000));  // started, pid never read
    }
  }
  std::string Name() const override { return "tmux, TERM=" + term_; }

  void Start(const Launch& launch) override {
    if (!OnPath("tmux")) throw CannotStart("tmux is not installed");
    // Set before tmux runs, because Command puts it into every call and the destructor looks for
    // the socket there if the start fails. The options below stand ahead of new-session in one
    // command line, so they hold before the script runs: no status line taking a row from the
    // client, and a pane that stays readable after its program has ended.
    socket_ = (launch.run_dir / "tmux.sock").string();
    // clang-format off
    const CommandResult started =
        Run(Tmux::Command({"set", "-g", "default-terminal", term_, ";", "set", "-g", "status", "off", ";",
                     "set", "-g", "remain-on-exit", "on", ";", "new-session", "-d", "-x",
                     std::to_string(launch.cols), "-y", std::to_string(launch.rows), "-s", "menu",
                     "/bin/sh " + launch.script.string()}),
            kBaseEnv);
    // clang-format on
    if (started.status != 0) throw CannotStart("tmux did not start: " + started.out);
    // The tmux command that was run is not the server, which has forked away from it, so the
    // server is asked for its own pid. stoi stops at the newline after the number.
    server_ = std::stoi(RunOk(Command({"display", "-p", "-t", "menu", "#{pid}"}), kBaseEnv));
    // capture-pane leaves out the cleared cells after a row's last written
    // one, with their colour. A client attached in libvterm is drawn the
    // whole pane by tmux itself; its cells fill those gaps (RGB enabled for
    // it, so that 24-bit colour reaches it unconverted).
    if (!outer_.features.empty()) RunOk(Command({"set", "-as", "terminal-features", outer_.features}), kBaseEnv);
    e2e::SessionOptions options;
    // The client has the size of the pane, so that row r, column c means the same cell in the dump
    // and in the client.
    options.rows = launch.rows;
    options.cols = launch.cols;
    // Given a value only when outer_ names one; an empty outer_.colorterm leaves the option
    // without any.
    options.colorterm.reset();
    if (!outer_.colorterm.empty()) options.colorterm = outer_.colorterm;
    options.extra_env = {"LC_ALL=C.UTF-8"};
    client_ = e2e::PtySession::Start({"tmux", "-u", "-S", socket_, "attach", "-t", "menu"}, options);
  }

  // With -l the text is sent as characters, so typing the word Enter would not press the key.
  // Press leaves -l out, because there tmux has to look the key name up.
  void Type(const std::string& text) override { RunOk(Command({"send-keys", "-t", "menu", "-l", text}), kBaseEnv); }
  void Press(Key key) override { RunOk(Command({"send-keys", "-t", "menu", KeyWord(key)}), kBaseEnv); }
  std::string HowPressed(Key key) const override { return "send-keys " + KeyWord(key); }

  Snapshot Read() override {
    // One tmux call prints a line of state and then the pane, so the size used to parse the dump
    // comes from the same request as the dump. The fields are read back by position: a change in
    // their order here needs the same change in the reads below.
    const std::string out = RunOk(Command({"display", "-p", "-t", "menu",
                                           ("#{pane_height} #{pane_width} #{cursor_y} #{cursor_x} #{cursor_flag} "
                                            "#{alternate_on} #{keypad_flag} #{keypad_cursor_flag} #{wrap_flag} "
                                            "#{insert_flag} #{origin_flag} #{mouse_any_flag}"),
                                           ";", "capture-pane", "-p", "-e", "-N", "-t", "menu"}),
                                  kBaseEnv);
    // The first line is the state, the rest is the dump. With a first line starting 25 80 21 13 1,
    // the dump is parsed as 25 rows of 80 and the cursor ends up at row 22, column 14, shown.
    const auto eol = out.find('\n');
    std::istringstream head(out.substr(0, eol));
    int rows = 0, cols = 0, y = 0, x = 0;
    std::string shown;
    head >> rows >> cols >> y >> x >> shown;
    Snapshot s = ParseSgrDump(out.substr(eol + 1), rows, cols);
    if (client_) {
      // The condition never holds, so this waits out the 20 ms and gives tmux's latest drawing
      // time to reach the client before its cells are used.
      client_->WaitFor([](const e2e::PtySession&) { return false; }, milliseconds(20));
      // Bounded by both sizes, since the client and the pane can differ for a moment around a
      // resize.
      for (int r = 1; r <= rows && r <= client_->Rows(); ++r) {
        for (int c = 1; c <= cols && c <= client_->Cols(); ++c) {
          TermCell& cell = s.cells[s.Index(r, c)];
          // The dump has priority; the client only fills cells the dump said nothing about, and
          // the count tells how many of the snapshot's cells came that way.
          if (!cell.read) {
            cell = FromLibvterm(client_->Cell(r, c));
            ++s.read_from_client;
          }
        }
      }
    }
    // tmux counts the cursor from 0, Pos from 1.
    s.cursor = Pos{y + 1, x + 1};
    s.cursor_visible = shown == "1";
    // In the order of the last seven fields of the format string, which the same stream has still
    // to deliver after the five read above.
    const char* names[] = {
        "alternate_screen", "application_keypad", "application_cursor", "wrap", "insert", "origin", "mouse"};
    for (const char* name : names) {
      std::string value;
      head >> value;
      s.modes[name] = value;
    }
    return s;
  }

  // The screen as the outer terminal got it from tmux, taken from the client alone and not from
  // the pane. Modes, bells and cursor visibility are not filled in. Without a client this is the
  // same as Read.
  Snapshot ReadOuter() override {
    if (!client_) return Read();
    client_->WaitFor([](const e2e::PtySession&) { return false; }, milliseconds(20));
    Snapshot s;
    s.rows = client_->Rows();
    s.cols = client_->Cols();
    for (int r = 1; r <= s.rows; ++r) {
      // Appended row by row, the left column first; the cells carry no position of their own.
      for (int c = 1; c <= s.cols; ++c) s.cells.push_back(FromLibvterm(client_->Cell(r, c)));
    }
    const e2e::CellPos at = client_->CursorPos();
    s.cursor = Pos{at.row, at.col};
    return s;
  }

  void Resize(int rows, int cols) override {
    // The client follows the pane, or its cells would no longer cover the gaps in a dump of the
    // new size. The window is then given its size explicitly.
    if (client_) client_->Resize(rows, cols);
    RunOk(Command({"resize-window", "-t", "menu", "-x", std::to_string(cols), "-y", std::to_string(rows)}), kBaseEnv);
  }
  std::string ReadBack() const override {
    return "capture-pane -p -e -N; the cleared cells it leaves out (after a row's last written one) "
           "from a client attached in libvterm";
  }

 private:
  static std::string KeyWord(Key key) {
    switch (key) {
      case Key::Enter: return "Enter";
      case Key::Backspace: return "BSpace";
      case Key::F2: return "F2";
      case Key::ShiftF2: return "S-F2";
      case Key::CtrlF2: return "C-F2";
      case Key::AltF2: return "M-F2";
    }
    return {};
  }
  // Puts the private socket into each call, so that a tmux server the user runs is not touched.
  // The empty configuration has an effect only in the call that starts the server.
  std::vector<std::string> Command(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-u", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string term_;
  TmuxOuter outer_;
  std::string socket_;
  // Stays -1 until Start has read the pid; the destructor depends on that to choose how to end the
  // server.
  pid_t server_ = -1;
  std::unique_ptr<e2e::PtySession> client_;
};

// ---------------------------------------------------------------------------
// GNU screen: a session of its own (its own socket directory and rc file),
// keys through `stuff`; its window read back through a client attached in
// libvterm, since screen 4's hardcopy keeps only the low byte of a
// non-ASCII character.

class GnuScreen : public Terminal {
 public:
  ~GnuScreen() override {
    // The viewer detaches first, while the session it shows is still there.
    viewer_.reset();
    daemon_.reset();
  }
  std::string Name() const override { return "GNU screen"; }

  void Start(const Launch& launch) override {
    if (!OnPath("screen")) throw CannotStart("GNU screen is not installed");
    const fs::path dir = launch.run_dir / "screens";
    fs::create_directories(dir);
    // screen insists on a socket directory that only its owner can enter, whatever the umask made
    // of it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path rc = launch.run_dir / "screenrc";
    // deflogin off: no utmp entry, whose failure would show as a message
    // over the last row.
    WriteFile(rc.string(), "startup_message off\ndefutf8 on\ndeflogin off\n");
    // Kept for later: the -X commands of Stuff and Read find the session only through the same
    // SCREENDIR.
    env_ = With(kBaseEnv, {"SCREENDIR=" + dir.string(), "SYSSCREENRC=/dev/null"});
    // -D -m starts the session detached but without forking, so the pid Child holds is that of
    // screen itself, and Poll and the destructor act on the right process.
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"screen", "-U", "-D", "-m", "-S", "menu", "-c",
                                                               rc.string(), "/bin/sh", launch.script.string()},
                                      env_, std::vector<int>{-1, -1, -1});
    // screen names its socket after its pid and the session, as in 1234.menu, so a name ending in
    // .menu shows that the session can be attached to. The wait also ends when screen has exited,
    // which is why the result alone is not enough and Poll is asked again below.
    const bool up = WaitUntil(
        [&] {
          for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().string().ends_with(".menu")) return true;
          }
          return daemon_->Poll().has_value();
        },
        milliseconds(10'000));
    if (!up || daemon_->Poll()) throw CannotStart("GNU screen did not start");
    e2e::SessionOptions options;
    options.rows = launch.rows;
    options.cols = launch.cols;
    options.colorterm.reset();
    options.extra_env = {"SCREENDIR=" + dir.string(), "SYSSCREENRC=/dev/null", "LC_ALL=C.UTF-8"};
    viewer_ = e2e::PtySession::Start({"screen", "-r", "menu"}, options);
  }

  void Type(const std::string& text) override { Stuff(text); }
  // Keys and text take the same path: a key is just its bytes, put into the window's input.
  void Press(Key key) override { Stuff(Bytes(key)); }
  std::string HowPressed(Key key) const override {
    if (key == Key::F2) return "stuff " + Escaped(Bytes(key)) + " (screen's own F2, kf2 of TERM=screen)";
    if (key == Key::Enter || key == Key::Backspace) return "stuff " + Escaped(Bytes(key));
    return "stuff " + Escaped(Bytes(key)) + " (screen passes the outer terminal's modified F2 through)";
  }

  // screen 4 updates an attached display incrementally and moves over (CUF)
  // blanks it takes to be there already, so the display can keep an old
  // background where the window holds a new one. Reading asks for a full
  // redraw first: the snapshot is the window as screen holds it, not the
  // remains of earlier updates.
  Snapshot Read() override {
    RunOk({"screen", "-S", "menu", "-X", "redisplay"}, env_);
    // Waits out the full 30 ms, since the condition never holds, to let the redraw just asked for
    // arrive.
    viewer_->WaitFor([](const e2e::PtySession&) { return false; }, milliseconds(30));
    Snapshot s;
    s.rows = viewer_->Rows();
    s.cols = viewer_->Cols();
    for (int r = 1; r <= s.rows; ++r) {
      for (int c = 1; c <= s.cols; ++c) {
        TermCell t = FromLibvterm(viewer_->Cell(r, c));
        // screen draws a blank on black as an erased cell of the outer
        // terminal (its redraw clears with the default colours and moves
        // over such blanks), so there its background is not the program's.
        if (t.code_point == U' ' && t.bg.kind == Colour::Kind::Default) {
          // Only the background is replaced; the glyph, the foreground and the blink stay as they
          // were read.
          t.bg = Colour{};
        }
        s.cells.push_back(t);
      }
    }
    const e2e::CellPos at = viewer_->CursorPos();
    s.cursor = Pos{at.row, at.col};
    s.cursor_visible = viewer_->CursorVisible();
    s.bells = viewer_->BellCount();
    return s;
  }

  // screen gets no command here: it learns the new size from the viewer's pseudo-terminal, as from
  // a real window being resized.
  void Resize(int rows, int cols) override { viewer_->Resize(rows, cols); }
  std::string ReadBack() const override {
    return "a client attached in libvterm (TERM=xterm-256color), after a redisplay; blanks it "
           "leaves in the outer terminal's default background count as not readable";
  }

 private:
  static std::string Bytes(Key key) { return XtermBytes(key); }
  // stuff takes its argument through screen's own string parsing: octal
  // escapes for every byte keep it literal.
  void Stuff(const std::string& bytes) {
    std::string arg;
    for (unsigned char c : bytes) {
      char octal[8];
      // Three digits for each byte, so that a digit typed next cannot be taken into the escape:
      // ESC O Q becomes \033\117\121. The longest, \377, fits the buffer with its terminating
      // zero.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      arg += octal;
    }
    RunOk({"screen", "-S", "menu", "-X", "stuff", arg}, env_);
  }

  std::vector<std::string> env_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<e2e::PtySession> viewer_;
};

// ---------------------------------------------------------------------------
// xterm on a virtual X display of its own (Xvfb picks a free display number
// itself: -displayfd). Keys go through the XTEST extension (xdotool without
// a target window), so xterm encodes them as for a real keyboard; the screen
// comes back through xterm's print-immediate file, with colours.

class Xterm : public Terminal {
 public:
  explicit Xterm(Tools tools) : tools_(std::move(tools)) {}
  ~Xterm() override {
    // xterm ends while its X server is still there to close the connection with.
    xterm_.reset();
    xvfb_.reset();
  }
  std::string Name() const override { return "xterm"; }

  void Start(const Launch& launch) override {
    for (const char* program : {"Xvfb", "xterm", "xdotool"}) {
      if (!OnPath(program)) throw CannotStart(std::string(program) + " is not installed");
    }
    run_dir_ = launch.run_dir;
    rows_now_ = launch.rows;
    cols_now_ = launch.cols;
    // Xvfb writes the number of the display it took into this pipe. The write end is fourth in the
    // child's descriptor list and so becomes its descriptor 3, the one named after -displayfd.
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int log = open((run_dir_ / "x.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                                             "-screen", "0", "1024x768x24"},
                                    kBaseEnv, std::vector<int>{-1, log, log, display_pipe[1]});
    // This process must drop its copy of the write end, or the read below would never report the
    // end of the pipe when Xvfb exits.
    close(display_pipe[1]);
    std::string number;
    WaitUntil(
        [&] {
          pollfd p{display_pipe[0], POLLIN, 0};
          // Does not block: WaitUntil keeps the deadline, and Xvfb's exit is checked between
          // tries. The number may come in pieces and is collected until its newline.
          if (poll(&p, 1, 0) > 0) {
            char buffer[16];
            const ssize_t n = read(display_pipe[0], buffer, sizeof buffer);
            if (n > 0) number.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) return true;
          }
          return number.find('\n') != std::string::npos || xvfb_->Poll().has_value();
        },
        milliseconds(10'000));
    close(display_pipe[0]);
    // Only a number with its newline counts as complete; a timeout, an early exit and a closed
    // pipe all end here, with the server's log as the reason.
    if (number.find('\n') == std::string::npos) {
      close(log);
      throw CannotStart("Xvfb did not start: " + ReadFile((run_dir_ / "x.log").string()));
    }
    // The output 7 and a newline gives the display :7.
    display_ = ":" + number.substr(0, number.find('\n'));
    // Handed to xterm as the start of its dump file names; Read finds and removes the dumps by the
    // same prefix.
    dump_prefix_ = (run_dir_ / "xterm-dump").string();
    env_ = With(kBaseEnv, {"DISPLAY=" + display_});
    // Columns come first, as in 80x25+0+0. The offset puts the window into the top left corner,
    // where the pointer is moved at the end of Start.
    const std::string geometry = std::to_string(launch.cols) + "x" + std::to_string(launch.rows) + "+0+0";
    // clang-format off
    xterm_ = std::make_unique<Child>(
        std::vector<std::string>{
            "xterm", "-u8", "-geometry", geometry, "-fa", "DejaVu Sans Mono", "-fs", "11",
            "-xrm", "XTerm*printFileImmediate: " + dump_prefix_,
            "-xrm", "XTerm*printModeImmediate: 2",  // with the colours
            "-xrm", "XTerm*printOptsImmediate: 1",  // the visible screen only
            "-xrm", "XTerm.VT100.translations: #override Shift Ctrl <Key>F12: print-immediate()",
            "-e", "/bin/sh", launch.script.string()},
        env_, std::vector<int>{-1, log, log});
    // clang-format on
    close(log);
    // --sync makes xdotool wait for the window to appear; the 15 seconds given to Run end that
    // wait if it never does.
    const CommandResult found =
        Run({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(xterm_->Pid())}, env_,
            milliseconds(15'000));
    if (found.status != 0) {
      throw CannotStart("xterm did not show a window: " + ReadFile((run_dir_ / "x.log").string()));
    }
    // xdotool prints one window id per line; the first is used for resizing and for screenshots.
    window_ = found.out.substr(0, found.out.find('\n'));
    // No window manager: the keyboard follows the pointer into the window.
    RunOk({"xdotool", "mousemove", "10", "10"}, env_);
  }

  void Type(const std::string& text) override { RunOk({"xdotool", "type", "--delay", "1", text}, env_); }
  void Press(Key key) override { RunOk({"xdotool", "key", "--delay", "1", KeySym(key)}, env_); }
  std::string HowPressed(Key key) const override { return "xdotool key " + KeySym(key) + " (XTEST)"; }

  Snapshot Read() override {
    // Old dumps go first, so that a file found afterwards can only come from the key pressed
    // below.
    for (const auto& entry : fs::directory_iterator(run_dir_)) {
      if (entry.path().string().starts_with(dump_prefix_)) fs::remove(entry.path());
    }
    // Start's translations bind this key combination to print-immediate; xterm handles it itself
    // and the program inside does not see it.
    RunOk({"xdotool", "key", "shift+ctrl+F12"}, env_);
    std::string dump;
    const bool written = WaitUntil(
        [&] {
          for (const auto& entry : fs::directory_iterator(run_dir_)) {
            if (!entry.path().string().starts_with(dump_prefix_)) continue;
            dump = ReadFile(entry.path().string());
            // A file still being written has fewer newlines than the screen has rows, so it is
            // read again at the next try: at 25 rows the dump is taken once it holds 25. This
            // needs rows_now_ to follow each resize.
            return std::count(dump.begin(), dump.end(), '\n') >= rows_now_;
          }
          return false;
        },
        milliseconds(5000), milliseconds(5));
    if (!written) throw std::runtime_error("xterm wrote no screen dump");
    // The row count is taken from the dump and not from rows_now_, so the snapshot shows as many
    // rows as xterm printed.
    const int lines = static_cast<int>(std::count(dump.begin(), dump.end(), '\n'));
    return ParseSgrDump(dump, lines, cols_now_);
  }

  void Resize(int rows, int cols) override {
    // With --usehints the size is in character cells and not in pixels, width before height.
    RunOk({"xdotool", "windowsize", "--usehints", window_, std::to_string(cols), std::to_string(rows)}, env_);
    rows_now_ = rows;
    cols_now_ = cols;
  }
  std::string ReadBack() const override {
    return "print-immediate dump with colours (printModeImmediate 2); no cursor; cleared cells after "
           "a row's last written one carry no colour";
  }

  fs::path Screenshot(const std::string& name) override {
    fs::create_directories(tools_.artifacts);
    fs::path file = tools_.artifacts / (name + ".png");
    // The shell reports only the status of pnmtopng, the last in the pipe, and creates the file
    // before anything is written to it. So the file's existence and size are checked as well, and
    // an empty path tells the caller there is no picture.
    const CommandResult r =
        Run({"sh", "-c", "xwd -silent -id " + window_ + " | xwdtopnm 2>/dev/null | pnmtopng > '" + file.string() + "'"},
            env_);
    if (r.status != 0 || !fs::exists(file) || fs::file_size(file) == 0) return {};
    return file;
  }

 private:
  static std::string KeySym(Key key) {
    switch (key) {
      case Key::Enter: return "Return";
      case Key::Backspace: return "BackSpace";
      case Key::F2: return "F2";
      case Key::ShiftF2: return "shift+F2";
      case Key::CtrlF2: return "ctrl+F2";
      case Key::AltF2: return "alt+F2";
    }
    return {};
  }

  Tools tools_;
  fs::path run_dir_;
  std::string display_;
  std::string dump_prefix_;
  std::string window_;
  std::vector<std::string> env_;
  // Set by Start and Resize; Read uses them to know when a dump is complete and how wide its rows
  // are.
  int rows_now_ = 25;
  int cols_now_ = 80;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> xterm_;
};

// ---------------------------------------------------------------------------
// xterm.js headless under Node, at the other end of a pseudo-terminal this
// process owns. A pump thread carries the program's bytes to xterm.js and
// xterm.js's answers back at once, so start-up queries are answered in time.

class XtermJs : public Terminal {
 public:
  explicit XtermJs(Tools tools) : tools_(std::move(tools)) {}
  ~XtermJs() override {
    program_.reset();  // the script and the menu: the pty hangs up
    // Set before the byte is written, so that the pump finds it when poll wakes up. Without the
    // byte it could sit in poll for up to a second.
    stop_ = true;
    if (wake_[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
    // The descriptors below may be closed only once the thread that polls them has ended. If Start
    // threw before creating the thread, there is nothing to join.
    if (pump_.joinable()) pump_.join();
    // Closes Node's standard input before the process itself is ended.
    if (to_node_ >= 0) close(to_node_);
    node_.reset();
    for (int fd : {master_, from_node_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string Name() const override { return "xterm.js (headless)"; }

  void Start(const Launch& launch) override {
    if (!OnPath("node")) throw CannotStart("node is not installed");
    if (!fs::exists(tools_.xtermjs_modules / "@xterm" / "headless" / "package.json")) {
      throw CannotStart("@xterm/headless is not installed in " + tools_.xtermjs_modules.string() +
                        " (make test-terminals installs it)");
    }
    // The pseudo-terminal has its size from the beginning, so the program's first size query
    // already gets the right answer.
    winsize size{};
    size.ws_row = static_cast<unsigned short>(launch.rows);
    size.ws_col = static_cast<unsigned short>(launch.cols);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    // Neither child may inherit the master side: a copy held there would keep the pseudo-terminal
    // open after this process closes its own.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const int log = open((launch.run_dir / "node.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    node_ = std::make_unique<Child>(
        std::vector<std::string>{"node", tools_.xtermjs_script.string(), tools_.xtermjs_modules.string(),
                                 std::to_string(launch.rows), std::to_string(launch.cols)},
        kBaseEnv, std::vector<int>{in[0], out[1], log});
    // The ends Node uses are closed here, so that reading from_node_ reports the end of the stream
    // once Node has gone.
    close(in[0]);
    close(out[1]);
    close(log);
    to_node_ = in[1];
    from_node_ = out[0];
    // Started after Node, which is to receive its output. A new session and TIOCSCTTY make the
    // slave side its controlling terminal, so that window size changes and typed interrupts reach
    // it as signals.
    program_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", launch.script.string()},
                                       With(kBaseEnv, {"TERM=xterm-256color"}), std::vector<int>{slave, slave, slave},
                                       true, [slave] { ioctl(slave, TIOCSCTTY, 0); });
    // With this copy closed, the program's processes are the only ones holding the slave side, and
    // the master reports when the last of them has gone.
    close(slave);
    // Last, because the thread uses the descriptors set above without a lock.
    pump_ = std::thread([this] { Pump(); });
  }

  void Type(const std::string& text) override { ToNode("K " + Hex(text)); }
  // Goes to xterm.js and not straight to the pseudo-terminal: F2 is sent as the line K 1b4f51.
  void Press(Key key) override { ToNode("K " + Hex(XtermBytes(key))); }
  std::string HowPressed(Key key) const override {
    return "input(\"" + Escaped(XtermBytes(key)) + "\"), what its keyboard handler sends for " + KeyName(key);
  }

  Snapshot Read() override {
    // A new id for each query, so that a late answer to one that timed out is not taken for this
    // one.
    const int id = ++last_query_;
    ToNode("Q " + std::to_string(id));
    std::unique_lock lock(mutex_);
    // The pump thread stores the answer and signals; the lock is released while waiting, so that
    // it can.
    if (!answered_.wait_for(lock, milliseconds(5000), [&] { return snapshots_.count(id) != 0; })) {
      throw std::runtime_error("xterm.js sent no snapshot");
    }
    const std::string line = snapshots_[id];
    // Drops this answer together with any late ones for earlier queries.
    snapshots_.clear();
    lock.unlock();
    return Parse(line);
  }

  void Resize(int rows, int cols) override {
    // xterm.js is told first: the ioctl makes the program repaint, and that output is then queued
    // behind the R line.
    ToNode("R " + std::to_string(rows) + " " + std::to_string(cols));
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  std::string ReadBack() const override { return "the buffer API, cell by cell, with cursor and modes"; }

 private:
  void ToNode(const std::string& line) {
    // Called by the test's thread and by the pump; the lock keeps their lines from mixing when a
    // write is split.
    std::lock_guard lock(write_mutex_);
    const std::string text = line + "\n";
    // A pipe may take only part of a long line, so the rest is written until nothing is left.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(to_node_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("xterm.js has gone");
      done += static_cast<std::size_t>(n);
    }
  }

  // Runs on its own thread until stop_ is set, Node's output ends, or a line can no longer be
  // written to Node.
  void Pump() {
    std::string pending;
    bool master_open = true;
    while (!stop_) {
      // poll skips a negative descriptor, so once the program has ended the pty is left out while
      // Node still answers queries: the final screen can be read.
      pollfd p[3] = {{master_open ? master_ : -1, POLLIN, 0}, {from_node_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After an interrupted poll the revents are still the zeros set above, so the loop just goes
      // round again.
      if (poll(p, 3, 1000) < 0 && errno != EINTR) return;
      char buffer[8192];
      if (master_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          try {
            ToNode("W " + Hex(std::string(buffer, static_cast<std::size_t>(n))));
          } catch (const std::exception&) {
            // Node has gone. The exception must not leave the thread function, as that would end
            // the whole process.
            return;
          }
        } else if (n == 0 || errno != EINTR) {
          master_open = false;  // EIO: everything on the pty has gone
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(from_node_, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read can hold several lines or part of one; the unfinished remainder stays in
        // pending for the next read.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
          const std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          if (line.starts_with("D ")) {
            const std::string bytes = Unhex(line.substr(2));
            // What xterm.js sends, such as answers to queries, reaches the program as terminal
            // input. After the pty has closed it is dropped.
            if (master_open && write(master_, bytes.data(), bytes.size()) < 0) master_open = false;
          } else if (line.starts_with("S ")) {
            // stoi stops at the space after the id: a line starting S 7 25 80 is stored under 7.
            // The whole line is kept, and Read parses it on its own thread.
            const int id = std::stoi(line.substr(2));
            std::lock_guard lock(mutex_);
            snapshots_[id] = line;
            answered_.notify_all();
          }
        }
      }
    }
  }

  // Three forms: d for the default, p and a decimal palette index (p4 is index 4), or one other
  // character followed by hexadecimal RGB.
  static Colour ParseColour(const std::string& word) {
    if (word == "d") return Colour{Colour::Kind::Default};
    if (word[0] == 'p') return Colour::Indexed(std::stoi(word.substr(1)));
    const int rgb = std::stoi(word.substr(1), nullptr, 16);
    // The casts keep the low eight bits: aa5500 gives aa, 55 and 00.
    return Colour::Direct(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                          static_cast<std::uint8_t>(rgb));
  }

  // Reads one S line: single fields separated by spaces, then one word per cell, row by row. The
  // order of the reads is the format, so it must match what the Node script prints.
  static Snapshot Parse(const std::string& line) {
    std::istringstream in(line);
    std::string tag, id, buffer_type, flags;
    int rows = 0, cols = 0, row = 1, col = 1, hidden = 0, bells = 0;
    in >> tag >> id >> rows >> cols >> row >> col >> hidden >> buffer_type >> bells >> flags;
    Snapshot s;
    s.rows = rows;
    s.cols = cols;
    s.cursor = Pos{row, col};
    s.cursor_visible = hidden == 0;
    s.bells = bells;
    // The modes are one word of name=value pairs with commas between them.
    std::istringstream modes(flags);
    for (std::string pair; std::getline(modes, pair, ',');) {
      const auto eq = pair.find('=');
      s.modes[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    std::string word;
    while (in >> word) {
      std::istringstream parts(word);
      std::string cp, fg, bg, blink;
      // A cell is codepoint:foreground:background:blink, the code point in decimal: 65:p7:d:0 is
      // an A in palette colour 7 on the default background, not blinking.
      std::getline(parts, cp, ':');
      std::getline(parts, fg, ':');
      std::getline(parts, bg, ':');
      std::getline(parts, blink, ':');
      TermCell c;
      c.code_point = static_cast<char32_t>(std::stoul(cp));
      c.fg = ParseColour(fg);
      c.bg = ParseColour(bg);
      c.blink = blink == "1";
      c.read = true;
      s.cells.push_back(c);
    }
    // Makes the number of cells match rows times columns even if the line held fewer or more;
    // added cells are default TermCells, not set as read here.
    s.cells.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    return s;
  }

  Tools tools_;
  // -1 means not open; the destructor closes only what Start got to.
  int master_ = -1;
  int to_node_ = -1;
  int from_node_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> last_query_{0};
  // Guards writes to to_node_, while mutex_ guards snapshots_. No code holds both at once, so they
  // cannot deadlock.
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<int, std::string> snapshots_;
  std::unique_ptr<Child> node_;
  std::unique_ptr<Child> program_;
  std::thread pump_;
};

}  // namespace

std::string KeyName(Key key) {
  switch (key) {
    case Key::Enter: return "Enter";
    case Key::Backspace: return "Backspace";
    case Key::F2: return "F2";
    case Key::ShiftF2: return "Shift+F2";
    case Key::CtrlF2: return "Ctrl+F2";
    case Key::AltF2: return "Alt+F2";
  }
  return {};
}

// The same keys as kTerminals in render_terminals.cpp, which finds the results of each column by
// them; keep the two in step.
std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::TmuxScreen: return "tmux-screen";
    case Kind::Tmux256: return "tmux-256color";
    case Kind::GnuScreen: return "gnu-screen";
    case Kind::Xterm: return "xterm";
    case Kind::XtermJs: return "xtermjs";
  }
  return {};
}

// The result is not started yet. The two tmux kinds differ only in the TERM given to the programs
// inside; a value outside the enumeration gives a null pointer.
std::unique_ptr<Terminal> MakeTerminal(Kind kind, const Tools& tools) {
  switch (kind) {
    case Kind::TmuxScreen: return std::make_unique<Tmux>("screen");
    case Kind::Tmux256: return std::make_unique<Tmux>("tmux-256color");
    case Kind::GnuScreen: return std::make_unique<GnuScreen>();
    case Kind::Xterm: return std::make_unique<Xterm>(tools);
    case Kind::XtermJs: return std::make_unique<XtermJs>(tools);
  }
  return nullptr;
}

// For a tmux whose outer side the caller chooses: the features tmux assumes of the attached
// client, and the client's COLORTERM.
std::unique_ptr<Terminal> MakeTmux(const std::string& default_terminal, const TmuxOuter& outer) {
  return std::make_unique<Tmux>(default_terminal, outer);
}

}  // namespace mkd::terminals
