// What kind of terminal this is: the environment's signs, the start-up's
// questions, and the answers terminals give, as measured (xterm 379,
// libvterm 0.1.4, xterm.js 6.0, tmux 3.3a, GNU screen 4.09) or as
// documented (kitty, VTE).
#include "core/terminal_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/key_decoder.h"

namespace mkd {
namespace {

using namespace std::literals;

// Both are non-empty, which is what the cases need of them. The four strings of a
// TerminalEnvironment stand in the order TERM, COLORTERM, STY, TMUX, so a value in the wrong place
// still compiles and quietly tests something else.
constexpr std::string_view kSty = "1234.pts-0.host";
constexpr std::string_view kTmux = "/tmp/tmux-0/default,1,0";

// The two functions are checked side by side because they may differ. TMUX decides for tmux even
// when STY is set too, and Screen needs both STY and a TERM of the screen family. With only one of
// those two signs the multiplexer is None, yet screen may still be in between.
TEST(TerminalProfileEnvironment, TheMultiplexerAndWhatMayBeInBetween) {
  struct Case {
    TerminalEnvironment env;
    Multiplexer multiplexer;
    // True on a single sign of GNU screen, so it leans towards caution. Only a TERM of tmux's own
    // clears a leftover STY; TERM screen under tmux does not.
    bool may_be_screen;
    const char* what;
  };
  const Case cases[] = {
      {{"xterm-256color", "", "", ""}, Multiplexer::None, false, "no multiplexer"},
      {{"screen.xterm-256color", "", kSty, ""}, Multiplexer::Screen, true, "a GNU screen window"},
      {{"screen", "", kSty, kTmux}, Multiplexer::Tmux, true, "tmux started from a screen window, TERM screen"},
      {{"tmux-256color", "", kSty, kTmux}, Multiplexer::Tmux, false, "tmux inside screen answers for itself"},
      {{"screen-256color", "", "", kTmux}, Multiplexer::Tmux, true, "tmux with TERM screen"},
      {{"screen", "", "", ""}, Multiplexer::None, true, "TERM screen, STY lost on the way (ssh)"},
      {{"xterm-256color", "", kSty, ""}, Multiplexer::None, true, "STY, TERM changed inside screen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectMultiplexer(c.env), c.multiplexer) << c.what;
    EXPECT_EQ(MayBeInsideScreen(c.env), c.may_be_screen) << c.what;
  }
}

// The rows fix an order of precedence. The Linux console and a GNU screen window win over
// COLORTERM, COLORTERM wins over a plain TERM, and TERM alone gives 24-bit colour only for names
// such as xterm-direct or st. The near misses st52 and stupid keep the match on st from becoming a
// bare prefix test.
TEST(TerminalProfileEnvironment, ColourAndEraseModes) {
  struct Case {
    TerminalEnvironment env;
    // Ansi16 also means that the environment did not settle the matter: it is the mode for which
    // questions are sent and which the answers can raise.
    ColourMode mode;
  };
  const Case cases[] = {
      {{"xterm-256color", "truecolor", "", ""}, ColourMode::TrueColour},
      {{"tmux-256color", "24bit", "", ""}, ColourMode::TrueColour},
      {{"xterm-direct", "", "", ""}, ColourMode::TrueColour},
      {{"xterm-256color", "", "", ""}, ColourMode::Ansi16},
      {{"screen", "", "", ""}, ColourMode::Ansi16},
      {{"linux", "", "", ""}, ColourMode::LinuxConsole},
      {{"linux", "truecolor", "", ""}, ColourMode::LinuxConsole},  // the console quantises 24-bit colour
      // st says nothing but DA1: its TERM names it.
      {{"st-256color", "", "", ""}, ColourMode::TrueColour},
      {{"st", "", "", ""}, ColourMode::TrueColour},
      {{"stterm-256color", "", "", ""}, ColourMode::TrueColour},
      {{"st52", "", "", ""}, ColourMode::Ansi16},  // the Atari ST's terminal, not st
      {{"stupid", "", "", ""}, ColourMode::Ansi16},
      {{"rxvt-unicode-256color", "", "", ""}, ColourMode::Ansi16},  // urxvt: see the answers below
      {{"", "", "", ""}, ColourMode::Ansi16},
      // GNU screen 4 drops 24-bit SGR; the outer terminal's COLORTERM comes
      // through to its windows. tmux, also with TERM=screen, keeps 24-bit colour.
      {{"screen", "truecolor", kSty, ""}, ColourMode::Ansi16},
      {{"screen.xterm-256color", "truecolor", kSty, ""}, ColourMode::Ansi16},
      {{"screen", "truecolor", kSty, kTmux}, ColourMode::TrueColour},
      {{"screen", "truecolor", "", kTmux}, ColourMode::TrueColour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectColourMode(c.env), c.mode)
        << c.env.term << " / " << c.env.colorterm << " STY=" << c.env.sty << " TMUX=" << c.env.tmux;
  }
  // The erase mode follows the multiplexer nearest the program. A screen window gets written
  // blanks, but once TMUX is set the background colour is used, even with STY still there or TERM
  // naming screen.
  EXPECT_EQ(DetectEraseMode({"screen.xterm-256color", "", kSty, ""}), EraseMode::WriteBlanks);
  EXPECT_EQ(DetectEraseMode({"screen", "", kSty, kTmux}), EraseMode::BackgroundColour);
  EXPECT_EQ(DetectEraseMode({"screen-256color", "", "", kTmux}), EraseMode::BackgroundColour);
  EXPECT_EQ(DetectEraseMode({"xterm", "", "", ""}), EraseMode::BackgroundColour);
}

// The full text asks four things in turn: the pen (DECRQSS), the RGB capability (XTGETTCAP, whose
// name goes in hex: 52 47 42), the name and version (XTVERSION) and the secondary attributes
// (DA2).
TEST(TerminalProfileEnvironment, ColourQuestionsOnlyWhereTheEnvironmentLeftTheModeOpen) {
  // The view is used again at the end of the test, so ColourQuestions has to return text that
  // outlives the call; a temporary string would leave it dangling.
  const std::string_view all = ColourQuestions(ColourMode::Ansi16, {"xterm-256color", "", "", ""});
  // The probe colour is set, read back and the pen put back, before the
  // identity questions.
  EXPECT_EQ(all, "\x1b[0;38;2;1;2;3m\x1bP$qm\x1b\\\x1b[0m\x1bP+q524742\x1b\\\x1b[>q\x1b[>c");
  // TrueColour and LinuxConsole are settled modes, so nothing is asked; ChooseColourMode leaves
  // them as they are too.
  EXPECT_EQ(ColourQuestions(ColourMode::TrueColour, {"xterm-256color", "", "", ""}), "");
  EXPECT_EQ(ColourQuestions(ColourMode::LinuxConsole, {"linux", "", "", ""}), "");
  // GNU screen would show a DCS string's contents: none is sent inside it.
  for (const auto& [term, sty, tmux] : {std::tuple{"screen", "", ""}, std::tuple{"screen.xterm-256color", "1.pts", ""},
                                        std::tuple{"xterm-256color", "1.pts", ""}}) {
    // What remains are the two CSI questions, the tail of the full text. Either sign of screen,
    // TERM or STY, is enough to drop the DCS ones.
    EXPECT_EQ(ColourQuestions(ColourMode::Ansi16, {term, "", sty, tmux}), "\x1b[>q\x1b[>c") << term << " STY=" << sty;
  }
  EXPECT_EQ(ColourQuestions(ColourMode::Ansi16, {"tmux-256color", "", "1.pts", kTmux}), all)
      << "tmux inside screen answers for itself";
}

// The one reply the decoder hands on for `bytes`.
TerminalReply ReplyTo(std::string_view bytes) {
  // Keys are dropped here, so bytes the decoder takes for typing show up as a missing reply in the
  // count below.
  struct Replies final : KeyDecoder::Sink {
    std::vector<TerminalReply> replies;
    void OnKey(const KeyPress& /*key*/) override {}
    void OnReply(const TerminalReply& reply) override { replies.push_back(reply); }
  } sink;
  KeyDecoder decoder;
  // Time stays at 0 and nothing is expired, so the bytes must hold a complete reply, terminator
  // included.
  decoder.Feed(bytes, 0, sink);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. The message leaves
  // out the leading ESC so that a failure does not send a live sequence to the screen; bytes must
  // therefore not be empty, as substr(1) would throw.
  EXPECT_EQ(sink.replies.size(), 1u) << bytes.substr(1);
  // front() on an empty vector is undefined, so a failed count goes on with a default reply.
  return sink.replies.empty() ? TerminalReply{} : sink.replies.front();
}

// The colour is packed as 0xRRGGBB, so 1;2;3 is 0x010203; -1 stands for a pen report without a
// usable 24-bit foreground.
TerminalAnswer Pen(std::int32_t rgb) {
  TerminalAnswer answer{TerminalAnswer::Kind::PenReport};
  answer.foreground_rgb = rgb;
  return answer;
}
TerminalAnswer Cap(TerminalAnswer::Cap cap, bool present) {
  TerminalAnswer answer{TerminalAnswer::Kind::Capability};
  answer.capability = cap;
  answer.present = present;
  return answer;
}
TerminalAnswer Identity(TerminalName terminal, std::int32_t version) {
  TerminalAnswer answer{TerminalAnswer::Kind::Identity};
  answer.terminal = terminal;
  answer.version = version;
  return answer;
}
// The default answer, expected for replies that are well formed but tell nothing about colour or
// identity.
const TerminalAnswer kNothing{};

// In the colon form a value may stand between the 2 and the colour: 38:2:7:1:2:3 has colour space
// 7, while 38:2:1:2:3 has none, and both must give 1, 2, 3. In the endless tmux version the major
// number stops at 77777, so 77777 * 10000 + 33 * 100 = 777773300 still fits 32 bits. DA2 model 0
// is shared, and the version tells xterm.js (276) from libvterm (100).
TEST(TerminalProfileAnswers, WhatEachReplySays) {
  struct Case {
    std::string_view bytes;
    TerminalAnswer answer;
    const char* what;
  };
  const Case cases[] = {
      {"\033P1$r0;38:2::1:2:3m\033\\"sv, Pen(0x010203), "DECRQSS pen: xterm, colon form with colour space"},
      {"\033P1$r38:2:1:2:3m\033\\"sv, Pen(0x010203), "DECRQSS pen: libvterm, colon form"},
      {"\033P1$r0;38;2;1;2;3m\033\\"sv, Pen(0x010203), "DECRQSS pen: semicolon form"},
      {"\033P1$r0;1;38:2:7:1:2:3;48:5:4m\033\\"sv, Pen(0x010203), "DECRQSS pen: colour space 7, more attributes"},
      {"\033P1$r0m\033\\"sv, Pen(-1), "DECRQSS pen: xterm.js, colours not reported"},
      {"\033P1$r0;38:5:16m\033\\"sv, Pen(-1), "DECRQSS pen: reduced to 256 colours"},
      {"\033P1$r0;38;2;1;2m\033\\"sv, Pen(-1), "DECRQSS pen: a value missing"},
      {"\033P1$r0;38;2;1;2;300m\033\\"sv, Pen(-1), "DECRQSS pen: a value out of range"},
      {"\033P0$r\033\\"sv, kNothing, "DECRQSS: request not understood"},
      {"\033P0$r0;38:2::1:2:3m\033\\"sv, Pen(0x010203), "DECRQSS pen with the old validity digit"},
      {"\033P1+r524742=38\033\\"sv, Cap(TerminalAnswer::Cap::Rgb, true), "XTGETTCAP RGB: xterm with allowTcapOps"},
      {"\033P1+r5463\033\\"sv, Cap(TerminalAnswer::Cap::Tc, true), "XTGETTCAP Tc"},
      {"\033P0+r524742\033\\"sv, Cap(TerminalAnswer::Cap::Rgb, false), "XTGETTCAP RGB: not there"},
      {"\033P1+r436f=323536\033\\"sv, kNothing, "XTGETTCAP of a capability not asked"},
      {"\033P!|00000000\033\\"sv, kNothing, "DA3"},
      {"\033P>|XTerm(379)\033\\"sv, Identity(TerminalName::Xterm, 379), "XTVERSION: xterm"},
      {"\033P>|tmux 3.3a\033\\"sv, Identity(TerminalName::Tmux, 30300), "XTVERSION: tmux"},
      {"\033P>|kitty(0.26.5)\033\\"sv, Identity(TerminalName::Kitty, 2605), "XTVERSION: kitty"},
      {"\033P>|someterm 9\033\\"sv, Identity(TerminalName::Unknown, 9), "XTVERSION: a name not known"},
      {"\033P>|tmux 7777777777.33a\033\\"sv, Identity(TerminalName::Tmux, 777773300),
       "XTVERSION: an endless number stops growing"},
      {"\033[>41;379;0c"sv, Identity(TerminalName::Xterm, 379), "DA2: xterm"},
      {"\033[>84;0;0c"sv, Identity(TerminalName::Tmux, 0), "DA2: tmux"},
      {"\033[>83;40900;0c"sv, Identity(TerminalName::Screen, 40900), "DA2: GNU screen"},
      {"\033[>0;276;0c"sv, Identity(TerminalName::XtermJs, 276), "DA2: xterm.js"},
      {"\033[>0;100;0c"sv, Identity(TerminalName::Libvterm, 100), "DA2: libvterm"},
      {"\033[>65;7600;1c"sv, Identity(TerminalName::Vte, 7600), "DA2: VTE 0.76"},
      {"\033[>1;95;0c"sv, Identity(TerminalName::Unknown, 95), "DA2: a model not known"},
      // Named by nobody: the same answer comes from releases that cannot
      // draw 24-bit colour (and 1;10 from a VT220 and its imitators).
      {"\033[>85;95;0c"sv, Identity(TerminalName::Unknown, 95), "DA2: urxvt, any release"},
      {"\033[>1;10;0c"sv, Identity(TerminalName::Unknown, 10), "DA2: mosh, any release"},
      {"\033[?12;40R"sv, kNothing, "a cursor report says nothing of the terminal"},
      {"\033[?64;1;2c"sv, kNothing, "DA1 neither"},
  };
  for (const Case& c : cases) {
    // The bytes go through the real decoder first, so a change in how it sorts or splits replies
    // fails here too.
    EXPECT_EQ(ReadAnswer(ReplyTo(c.bytes)), c.answer) << c.what;
  }
}

// The joined string is gone once this returns, so the reply must hold its own text.
TerminalReply Dcs(std::string_view text) { return ReplyTo("\033P" + std::string(text) + "\033\\"); }
TerminalReply Da2(std::int32_t model, std::int32_t version) {
  return ReplyTo("\033[>" + std::to_string(model) + ";" + std::to_string(version) + ";0c");
}

// One good sign is enough: the exact probe colour, the RGB capability or a terminal known to
// manage 24-bit colour. A pen without colours decides nothing by itself: with xterm's DA2 the mode
// stays Ansi16, with xterm.js's it rises.
TEST(TerminalProfileAnswers, ColourModeFromTheTerminalsAnswers) {
  // The same colour that ColourQuestions sets; the case with 0;1;2 shows that a merely similar one
  // does not count.
  const TerminalReply probe_given_back = Dcs("1$r0;38:2::1:2:3m");
  const TerminalReply no_colour_reported = Dcs("1$r0m");
  struct Case {
    std::vector<TerminalReply> replies;
    ColourMode mode;
    const char* what;
  };
  // VTE versions use the packed form, so 0.36 would be 3600: 7600 lies above it and 3400 below.
  const Case cases[] = {
      {{}, ColourMode::Ansi16, "nothing answered"},
      {{probe_given_back, Dcs(">|XTerm(379)")}, ColourMode::TrueColour, "xterm gives the pen back"},
      {{no_colour_reported, Da2(41, 379)}, ColourMode::Ansi16, "an xterm built without direct colour"},
      {{Dcs("1$r0;38;2;0;1;2m")}, ColourMode::Ansi16, "another colour than the one set"},
      {{Dcs("1+r524742=38")}, ColourMode::TrueColour, "XTGETTCAP RGB"},
      {{Dcs("0+r524742")}, ColourMode::Ansi16, "XTGETTCAP: no RGB"},
      {{Da2(84, 0)}, ColourMode::TrueColour, "tmux reduces colours itself"},
      {{no_colour_reported, Da2(0, 276)}, ColourMode::TrueColour, "xterm.js reports no colours"},
      {{Da2(65, 7600)}, ColourMode::TrueColour, "VTE 0.76"},
      {{Da2(65, 3400)}, ColourMode::Ansi16, "VTE before 0.36"},
      {{Da2(83, 40900)}, ColourMode::Ansi16, "GNU screen 4"},
      {{Da2(1, 95)}, ColourMode::Ansi16, "an unknown DA2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseColourMode(ColourMode::Ansi16, c.replies), c.mode) << c.what;
  }
  // This reply raises Ansi16 to TrueColour in the table above, so it shows that the console's mode
  // holds against a convincing answer.
  const std::vector<TerminalReply> tmux = {Da2(84, 0)};
  EXPECT_EQ(ChooseColourMode(ColourMode::LinuxConsole, tmux), ColourMode::LinuxConsole)
      << "the console keeps its palette";
  // Silence must not lower a mode the environment has already settled, and no questions are sent
  // in that mode anyway.
  EXPECT_EQ(ChooseColourMode(ColourMode::TrueColour, {}), ColourMode::TrueColour) << "COLORTERM still counts";
}

}  // namespace
}  // namespace mkd
