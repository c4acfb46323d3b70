#include "core/terminal_profile.h"

#include <algorithm>
#include <array>

namespace mkd {
namespace {

// What terminals say about themselves. Replies to the start-up's questions:
// DA2 (`CSI > c`), XTVERSION (`CSI > q`), DECRQSS of the pen (`DCS $ q m ST`)
// and XTGETTCAP (`DCS + q hex-name ST`).

struct Da2Row {
  std::int32_t model;    // the first parameter
  std::int32_t version;  // the second, where the model alone does not tell; -1: any
  TerminalName terminal;
};

// clang-format off
constexpr Da2Row kDa2Rows[] = {
    // model version terminal
    {84,    -1,     TerminalName::Tmux},      // 'T'; version 0
    {83,    -1,     TerminalName::Screen},    // 'S'; 40900 is 4.09.00
    {65,    -1,     TerminalName::Vte},       // VTE's 0.76 is 7600
    {41,    -1,     TerminalName::Xterm},     // the patch number; others claim 41 too
    {0,     276,    TerminalName::XtermJs},   // a fixed answer
    {0,     100,    TerminalName::Libvterm},  // a fixed answer
    {1,     4000,   TerminalName::Kitty},     // 4000 and up
};
// clang-format on

constexpr TerminalName Da2Terminal(std::int32_t model, std::int32_t version) {
  for (const Da2Row& row : kDa2Rows) {
    if (row.model == model && (row.version == -1 || row.version == version)) return row.terminal;
  }
  return TerminalName::Unknown;
}

struct VersionRow {
  std::string_view name;  // XTVERSION's text up to the version
  TerminalName terminal;
};

// clang-format off
constexpr VersionRow kVersionRows[] = {
    {"XTerm",    TerminalName::Xterm},     // XTerm(379)
    {"tmux",     TerminalName::Tmux},      // tmux 3.3a
    {"kitty",    TerminalName::Kitty},     // kitty(0.26.5)
    {"foot",     TerminalName::Foot},      // foot(1.16.2)
    {"WezTerm",  TerminalName::WezTerm},   // WezTerm 20240203-110809-5046fc22
    {"xterm.js", TerminalName::XtermJs},   // xterm.js(5.5.0)
    {"iTerm2",   TerminalName::ITerm2},    // iTerm2 3.5.0
    {"VTE",      TerminalName::Vte},       // VTE(7600)
};
// clang-format on

// "3.3a" -> 30300, "379" -> 379: up to three numbers, the rest ignored. Each
// number stops growing at five digits, so the sum stays inside 32 bits
// whatever a terminal sends.
constexpr std::int32_t VersionNumber(std::string_view text) {
  std::int32_t parts[3] = {0, 0, 0};
  int count = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (parts[count] < 10'000) parts[count] = parts[count] * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits && count < 2) {
      ++count;
      digits = false;
    } else {
      break;
    }
  }
  if (count == 0) return parts[0];
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

// `>|name(version)` or `>|name version`.
constexpr TerminalAnswer XtVersionAnswer(std::string_view text) {
  TerminalAnswer reply{TerminalAnswer::Kind::Identity};
  const std::size_t end = text.find_first_of("( ");
  const std::string_view name = text.substr(0, end);
  for (const VersionRow& row : kVersionRows) {
    if (row.name == name) reply.terminal = row.terminal;
  }
  if (end != std::string_view::npos) reply.version = VersionNumber(text.substr(end + 1));
  return reply;
}

// The 24-bit foreground (0xRRGGBB, -1: none) in a reported SGR string: `38;2;r;g;b`,
// `38:2:r:g:b` or, with the colour space, `38:2:cs:r:g:b` / `38:2::r:g:b`.
constexpr std::int32_t DirectForeground(std::string_view sgr) {
  // Fields with the separator before each: ';' starts a parameter, ':' a
  // subparameter. -1 for an empty field.
  struct Field {
    std::int32_t value;
    char separator;
  };
  std::array<Field, 16> fields{};
  std::size_t count = 0;
  Field current{-1, ';'};
  for (std::size_t i = 0; i <= sgr.size(); ++i) {
    const char c = i < sgr.size() ? sgr[i] : ';';
    if (c >= '0' && c <= '9') {
      current.value = current.value < 0 ? c - '0' : std::min(current.value * 10 + (c - '0'), 9999);
    } else if (c == ';' || c == ':') {
      if (count == fields.size()) return -1;
      fields[count++] = current;
      current = {-1, c};
    } else {
      return -1;
    }
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (fields[i].separator != ';' || fields[i].value != 38 || fields[i + 1].value != 2) continue;
    const bool colon = fields[i + 1].separator == ':';
    std::size_t first = i + 2;
    if (colon) {
      std::size_t group = first;
      while (group < count && fields[group].separator == ':') ++group;
      if (group - first == 4) ++first;  // the colour space
      if (group - first != 3) return -1;
    } else if (first + 3 > count || fields[first].separator != ';' || fields[first + 1].separator != ';' ||
               fields[first + 2].separator != ';') {
      return -1;
    }
    std::int32_t rgb = 0;
    for (std::size_t k = first; k < first + 3; ++k) {
      if (fields[k].value < 0 || fields[k].value > 255) return -1;
      rgb = rgb << 8 | fields[k].value;
    }
    return rgb;
  }
  return -1;
}

constexpr bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'f' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// XTGETTCAP: `1+r name[=value]` for a capability the terminal has, `0+r
// name` for one it has not (names and values in hex).
constexpr TerminalAnswer TermcapAnswer(bool found, std::string_view answer) {
  TerminalAnswer reply{TerminalAnswer::Kind::Capability};
  const std::string_view name = answer.substr(0, answer.find_first_of("=;"));
  if (SameHex(name, "524742")) reply.capability = TerminalAnswer::Cap::Rgb;
  if (SameHex(name, "5463")) reply.capability = TerminalAnswer::Cap::Tc;
  if (reply.capability == TerminalAnswer::Cap::None) return {};
  reply.present = found;
  return reply;
}

// A DCS string without its introducer and ST.
constexpr TerminalAnswer ReadControlString(std::string_view text) {
  if (text.starts_with(">|")) return XtVersionAnswer(text.substr(2));
  if (text.size() >= 3 && (text[0] == '0' || text[0] == '1') && text[2] == 'r') {
    const std::string_view rest = text.substr(3);
    // DECRQSS: `1$r` answers a valid request. Some terminals put `0$r`
    // before a setting too; an invalid request has no setting after it.
    if (text[1] == '$' && rest.ends_with('m')) {
      TerminalAnswer reply{TerminalAnswer::Kind::PenReport};
      reply.foreground_rgb = DirectForeground(rest.substr(0, rest.size() - 1));
      return reply;
    }
    if (text[1] == '+') return TermcapAnswer(text[0] == '1', rest);
  }
  return {};
}

}  // namespace

Multiplexer DetectMultiplexer(const TerminalEnvironment& env) {
  if (!env.tmux.empty()) return Multiplexer::Tmux;
  if (!env.sty.empty() && env.term.starts_with("screen")) return Multiplexer::Screen;
  return Multiplexer::None;
}

bool MayBeInsideScreen(const TerminalEnvironment& env) {
  return env.term.starts_with("screen") || (DetectMultiplexer(env) != Multiplexer::Tmux && !env.sty.empty());
}

TerminalAnswer ReadAnswer(const TerminalReply& reply) {
  switch (reply.kind) {
    case TerminalReply::Kind::SecondaryAttributes: {
      TerminalAnswer identity{TerminalAnswer::Kind::Identity};
      identity.terminal = Da2Terminal(reply.model, reply.version);
      identity.version = std::max(reply.version, 0);
      return identity;
    }
    case TerminalReply::Kind::ControlString: return ReadControlString(reply.Text());
    default: return {};
  }
}

ColourMode DetectColourMode(const TerminalEnvironment& env) {
  const std::string_view term = env.term;
  if (term == "linux" || term.starts_with("linux-")) {
    return ColourMode::LinuxConsole;
  }
  if (DetectMultiplexer(env) == Multiplexer::Screen) {
    return ColourMode::Ansi16;
  }
  if (env.colorterm == "truecolor" || env.colorterm == "24bit") {
    return ColourMode::TrueColour;
  }
  if (term.ends_with("-direct")) {
    return ColourMode::TrueColour;
  }
  // st answers DA1 alone, so only its name tells: TERM st-256color (st's
  // own setting), st, stterm (Debian's name) and their variants; every st
  // release in use draws 24-bit colour (0.6 on). "st52" and the like are
  // Atari ST entries, not st. urxvt and mosh are left to the answers: their
  // DA2 (85;95 and 1;10) is the same in the releases without 24-bit colour
  // (urxvt before 9.29, mosh before 1.4, which do not draw 38;2), and
  // 1;10 is also the VT220's own answer; docs/terminal.md.
  for (const std::string_view st : {"st", "stterm"}) {
    if (term == st || (term.starts_with(st) && term.substr(st.size()).starts_with('-'))) {
      return ColourMode::TrueColour;
    }
  }
  return ColourMode::Ansi16;
}

EraseMode DetectEraseMode(const TerminalEnvironment& env) {
  return DetectMultiplexer(env) == Multiplexer::Screen ? EraseMode::WriteBlanks : EraseMode::BackgroundColour;
}

std::string_view ColourQuestions(ColourMode from_environment, const TerminalEnvironment& env) {
  if (from_environment != ColourMode::Ansi16) return {};
  // SGR 0 first, so the pen the reply reports holds the probe colour only.
  static constexpr std::string_view kAll =
      "\x1b[0;38;2;1;2;3m"   // a 24-bit foreground, kColourProbeRgb
      "\x1bP$qm\x1b\\"       // DECRQSS: report the pen
      "\x1b[0m"              // the pen put back
      "\x1bP+q524742\x1b\\"  // XTGETTCAP RGB
      "\x1b[>q"              // XTVERSION
      "\x1b[>c";             // DA2
  static constexpr std::string_view kWithoutStrings = "\x1b[>q\x1b[>c";
  return MayBeInsideScreen(env) ? kWithoutStrings : kAll;
}

ColourMode ChooseColourMode(ColourMode from_environment, std::span<const TerminalReply> replies) {
  if (from_environment != ColourMode::Ansi16) return from_environment;
  for (const TerminalReply& reply : replies) {
    const TerminalAnswer answer = ReadAnswer(reply);
    switch (answer.kind) {
      case TerminalAnswer::Kind::PenReport:
        if (answer.foreground_rgb == kColourProbeRgb) return ColourMode::TrueColour;
        break;
      case TerminalAnswer::Kind::Capability:
        if (answer.present) return ColourMode::TrueColour;
        break;
      case TerminalAnswer::Kind::Identity:
        switch (answer.terminal) {
          case TerminalName::Tmux:
          case TerminalName::Kitty:
          case TerminalName::Foot:
          case TerminalName::WezTerm:
          case TerminalName::XtermJs:
          case TerminalName::ITerm2: return ColourMode::TrueColour;
          case TerminalName::Vte:
            if (answer.version >= 3600) return ColourMode::TrueColour;
            break;
          default:
            // xterm tells by its pen report (a build may lack direct
            // colour); GNU screen 4 has none; libvterm reports its pen.
            break;
        }
        break;
      case TerminalAnswer::Kind::None: break;
    }
  }
  return from_environment;
}

}  // namespace mkd
