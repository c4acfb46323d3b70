// The real terminals the suite runs the menu in, behind one interface: start
// one at a size running a shell script, type and press keys the way that
// terminal takes them, read its screen back, resize it, end it.
//
// Each is a program nobody here wrote: tmux (its own server on a scratch
// socket), GNU screen, xterm on a virtual X display and xterm.js headless
// under Node. Whatever a terminal starts is ended by pid when the object goes,
// also when a test fails half way.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cells.h"

namespace mkd::terminals {

enum class Key { Enter, Backspace, F2, ShiftF2, CtrlF2, AltF2 };
std::string KeyName(Key key);  // "F2", "Shift+F2", ...

struct Launch {
  int rows = 25;
  int cols = 80;
  std::filesystem::path script;   // run with /bin/sh inside the terminal
  std::filesystem::path run_dir;  // scratch directory for sockets, dumps, logs
};

// Where the suite finds its own pieces (set from the build).
struct Tools {
  std::filesystem::path xtermjs_modules;  // node_modules holding @xterm/headless
  std::filesystem::path xtermjs_script;   // xtermjs_terminal.js
  std::filesystem::path artifacts;        // the screenshot goes here
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual std::string Name() const = 0;  // "tmux TERM=screen", "xterm", ...
  // Throws CannotStart when the program is missing or cannot come up here.
  virtual void Start(const Launch& launch) = 0;
  // Printable characters, typed as such.
  virtual void Type(const std::string& text) = 0;
  virtual void Press(Key key) = 0;
  // How Press(key) reaches the terminal: "send-keys S-F2", "xdotool key shift+F2"...
  virtual std::string HowPressed(Key key) const = 0;
  virtual Snapshot Read() = 0;
  virtual void Resize(int rows, int cols) = 0;
  // What the colours of a read snapshot are (for the results).
  virtual std::string ReadBack() const = 0;
  // Keeps a picture of the screen as it is now, where the terminal can
  // (xterm: a PNG of the X display). Returns the file, or empty.
  virtual std::filesystem::path Screenshot(const std::string& /*name*/) { return {}; }
  // What the outer terminal it draws on shows, where it has one (tmux: its
  // attached client); the same as Read() otherwise.
  virtual Snapshot ReadOuter() { return Read(); }
};

enum class Kind { TmuxScreen, Tmux256, GnuScreen, Xterm, XtermJs };
std::string KindName(Kind kind);  // for test and result names: "tmux-screen", ...
std::unique_ptr<Terminal> MakeTerminal(Kind kind, const Tools& tools);

// tmux as MakeTerminal makes it, but with what it is told of its outer
// terminal (a client attached in libvterm, TERM=xterm-256color): the value
// appended to `terminal-features` (empty: nothing appended; the suite's
// own kinds append ",xterm-256color:RGB") and the client's COLORTERM.
struct TmuxOuter {
  std::string features;
  std::string colorterm;  // empty: unset
};
std::unique_ptr<Terminal> MakeTmux(const std::string& default_terminal, const TmuxOuter& outer);

}  // namespace mkd::terminals
