// What kind of terminal the program talks to, and what the renderer does
// about it: the multiplexer it runs inside, the colour mode, how erases fill,
// the questions the start-up asks and what the answers say.
//
// Contract: pure. The environment's variables and the terminal's replies (as
// the key decoder framed them, core/key_decoder.h) come in; decisions come
// out. No I/O, no globals. docs/terminal.md has what each terminal answers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/key_decoder.h"
#include "core/renderer.h"

namespace mkd {

// The variables that tell about the terminal (empty: unset).
struct TerminalEnvironment {
  std::string_view term;
  std::string_view colorterm;
  std::string_view sty;   // set by GNU screen in its windows
  std::string_view tmux;  // set by tmux in its panes
};

enum class Multiplexer : std::uint8_t { None, Tmux, Screen };

// The multiplexer the program's output goes through first. tmux sets TMUX
// in its panes; GNU screen sets STY, and TERM screen* in its windows. tmux
// comes first: run inside GNU screen, tmux is the terminal the program
// talks to, and TERM may still say screen (tmux's own default). STY alone is
// not enough: a tmux or a shell started from a screen window inherits it.
Multiplexer DetectMultiplexer(const TerminalEnvironment& env);
// Whether a GNU screen may stand between the program and the terminal,
// where it cannot be sure: TERM screen* also where STY was lost on the way
// (ssh, su), and STY set outside tmux also where TERM was changed. Asked
// where guessing wrong would show bytes on the screen.
bool MayBeInsideScreen(const TerminalEnvironment& env);

// COLORTERM=truecolor|24bit (or an ncurses "-direct" TERM, or st's TERM:
// st, st-*, stterm, stterm-*) gives TrueColour; TERM=linux gives
// LinuxConsole, whatever COLORTERM says, because the console quantises
// 24-bit colour to its sixteen; everything else Ansi16. Inside GNU screen
// COLORTERM is the outer terminal's, passed through: screen 4 drops 24-bit
// SGR, so it gets Ansi16.
ColourMode DetectColourMode(const TerminalEnvironment& env);

// GNU screen erases with the default background unless "defbce on" is set,
// so inside it blanks are written out. The other targets (xterm, tmux, also
// inside screen, the Linux console, libvterm) fill erased cells with the
// current background.
EraseMode DetectEraseMode(const TerminalEnvironment& env);

// What the start-up query asks when the environment left the colour mode
// open (Ansi16; empty for the others): a 24-bit pen set and read back
// (DECRQSS), XTGETTCAP for RGB, XTVERSION and DA2; then SGR 0, so the pen is
// put back before anything is painted. Where GNU screen may be in between
// (MayBeInsideScreen) only the last two: screen writes a DCS string's
// contents straight to the terminal around it, where they would show.
std::string_view ColourQuestions(ColourMode from_environment, const TerminalEnvironment& env);

// The 24-bit colour the DECRQSS question sets.
inline constexpr std::int32_t kColourProbeRgb = 0x010203;

// Who a DA2 or XTVERSION reply says the terminal is.
// clang-format off
enum class TerminalName : std::uint8_t {
  Unknown, Xterm, XtermJs, Libvterm, Tmux, Screen, Vte, Kitty, Foot, WezTerm, ITerm2,
};
// clang-format on

// What one reply says about the terminal's colours and itself.
struct TerminalAnswer {
  enum class Kind : std::uint8_t {
    None,        // says nothing asked about (a cursor report, DA1, any other string)
    PenReport,   // DECRQSS of SGR: foreground_rgb, when the pen holds a 24-bit one
    Capability,  // XTGETTCAP: capability, present
    Identity,    // DA2 or XTVERSION: terminal, version
  };
  // The terminfo capabilities asked for: 24-bit colour under its two names.
  enum class Cap : std::uint8_t { None, Rgb, Tc };
  Kind kind = Kind::None;
  std::int32_t foreground_rgb = -1;  // 0xRRGGBB; -1: none reported
  Cap capability = Cap::None;
  bool present = false;
  TerminalName terminal = TerminalName::Unknown;
  // XTVERSION's a.b.c as a*10000 + b*100 + c (xterm's patch number as it
  // is); DA2's second parameter.
  std::int32_t version = 0;
  friend bool operator==(const TerminalAnswer&, const TerminalAnswer&) = default;
};

// Reads a DA2 reply or a DCS string: DECRQSS of the pen (`1$r ... m`),
// XTGETTCAP (`1+r hex-name[=value]`), XTVERSION (`>|name(version)`).
TerminalAnswer ReadAnswer(const TerminalReply& reply);

// The colour mode once the terminal has answered: TrueColour when it gave
// the probe colour back, has the RGB or Tc capability, or is one that draws
// 24-bit colour in every version it says it is (tmux, which reduces the
// colours itself for a terminal without them; kitty, foot, WezTerm,
// xterm.js, iTerm2; VTE from 0.36). Otherwise the environment's choice.
ColourMode ChooseColourMode(ColourMode from_environment, std::span<const TerminalReply> replies);

}  // namespace mkd
