#include "core/renderer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <vector>

#include "core/cp437.h"
#include "core/palette.h"

namespace mkd {
namespace {

// Escape sequences the renderer sends. Terminals parse them alike from xterm
// to the Linux console; the fill behaviour of the erases is in EraseMode.
constexpr std::string_view kHideCursor = "\x1b[?25l";   // DECTCEM off
constexpr std::string_view kShowCursor = "\x1b[?25h";   // DECTCEM on
constexpr std::string_view kAutowrapOff = "\x1b[?7l";   // DECAWM off
constexpr std::string_view kAutowrapOn = "\x1b[?7h";    // DECAWM on
constexpr std::string_view kEraseDisplay = "\x1b[2J";   // ED 2: whole screen, cursor stays
constexpr std::string_view kEraseToLineEnd = "\x1b[K";  // EL 0: cursor to the line's end
constexpr std::string_view kEraseBelow = "\x1b[J";      // ED 0: cursor to the screen's end
constexpr std::string_view kResetPen = "\x1b[0m";       // SGR 0
constexpr std::string_view kCursorHome = "\x1b[H";      // CUP: row 1, column 1

constexpr TextAttribute kBlinkBit = 0x80;
constexpr TextAttribute kDefaultAttribute = 0x07;

// Where erases would not fill in the background colour, blanks are written
// around the screen up to this many times its rows and columns.
constexpr int kOutsideBlankFactor = 2;

constexpr bool IsBlank(std::uint8_t glyph) { return glyph == ' ' || glyph == 0x00; }
// 0x00 and 0x20 both show as U+0020.
constexpr std::uint8_t ShownGlyph(std::uint8_t glyph) { return glyph == 0x00 ? ' ' : glyph; }
constexpr int Foreground(TextAttribute a) { return a & 0x0F; }
constexpr int Background(TextAttribute a) { return (a >> 4) & 0x07; }
constexpr bool Blinks(TextAttribute a) { return (a & kBlinkBit) != 0; }

// A candidate cursor movement, built without allocating.
class Seq {
 public:
  void Add(std::string_view s) {
    std::copy(s.begin(), s.end(), bytes_.begin() + length_);
    length_ += static_cast<int>(s.size());
  }
  void Add(char c) { bytes_[length_++] = c; }
  void AddNumber(int n) {
    const auto r = std::to_chars(bytes_.data() + length_, bytes_.data() + bytes_.size(), n);
    length_ = static_cast<int>(r.ptr - bytes_.data());
  }
  // CSI n final, with n left out where it is 1 (the default of every
  // movement used here).
  void AddCsi(int n, char final) {
    Add("\x1b[");
    if (n != 1) {
      AddNumber(n);
    }
    Add(final);
  }
  int Length() const { return length_; }
  std::string_view View() const { return {bytes_.data(), static_cast<std::size_t>(length_)}; }
  void Keep(const Seq& other) {
    if (other.length_ < length_) {
      *this = other;
    }
  }

 private:
  std::array<char, 48> bytes_{};
  int length_ = 0;
};

void AppendNumber(int n, std::string& out) {
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

int CsiLength(int n) {
  Seq s;
  s.AddCsi(n, 'X');
  return s.Length();
}

// CUU/CUD. No line feed: with the tty's OPOST and ONLCR on (output that is
// not in raw mode) it would also return the carriage.
void AddVertical(int rows_down, Seq& s) {
  if (rows_down < 0) {
    s.AddCsi(-rows_down, 'A');
  }
  if (rows_down > 0) {
    s.AddCsi(rows_down, 'B');
  }
}

// The shortest way along a row from a known column.
Seq Horizontal(int from, int to) {
  Seq best;
  if (from == to) {
    return best;
  }
  const int delta = to - from;
  best.AddCsi(to, 'G');  // CHA
  Seq relative;
  if (delta > 0) {
    relative.AddCsi(delta, 'C');  // CUF
  } else if (-delta <= 4) {
    for (int i = 0; i < -delta; ++i) {
      relative.Add('\b');
    }
  } else {
    relative.AddCsi(-delta, 'D');  // CUB
  }
  best.Keep(relative);
  Seq home;
  home.Add('\r');
  if (to > 1) {
    home.AddCsi(to - 1, 'C');
  }
  best.Keep(home);
  return best;
}

// From (from_row, from_column), 0 where unknown: the shortest of the cursor
// addressing, a move relative to where the cursor stands, and a move from the
// line's start.
Seq ShortestMove(int from_row, int from_column, int row, int column) {
  Seq best;  // CUP, always valid
  best.Add("\x1b[");
  if (row != 1 || column != 1) {
    best.AddNumber(row);
  }
  if (column != 1) {
    best.Add(';');
    best.AddNumber(column);
  }
  best.Add('H');
  if (from_row == 0) return best;

  if (from_column != 0) {
    Seq relative;
    AddVertical(row - from_row, relative);
    relative.Add(Horizontal(from_column, column).View());
    best.Keep(relative);
  }
  Seq from_home;
  from_home.Add('\r');
  if (row > from_row && row - from_row <= 3) {
    // Line feeds are safe here: the carriage return comes first, so ONLCR
    // changes nothing, and the target row is above the terminal's bottom.
    for (int i = from_row; i < row; ++i) {
      from_home.Add('\n');
    }
  } else {
    AddVertical(row - from_row, from_home);
  }
  if (column > 1) {
    from_home.AddCsi(column - 1, 'C');
  }
  best.Keep(from_home);
  return best;
}

// The parameters of one SGR sequence, separated by ';'.
class SgrParams {
 public:
  explicit SgrParams(std::string& out) : out_(out) {}
  void Add(int value) {
    if (!first_) {
      out_ += ';';
    }
    AppendNumber(value, out_);
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A pen change: to `now` from `old`, or from an unknown pen (`fresh`).
struct PenChange {
  TextAttribute now;
  TextAttribute old;
  bool fresh;
  bool ForegroundChanged() const { return fresh || Foreground(now) != Foreground(old); }
  bool BackgroundChanged() const { return fresh || Background(now) != Background(old); }
};

// The exact VGA colours as 24-bit ones.
void AddTrueColours(const PenChange& change, SgrParams& params) {
  const auto rgb = [&params](int selector, int colour) {
    const Rgb& c = kVgaPalette[colour];
    params.Add(selector);
    params.Add(2);
    params.Add(c.red);
    params.Add(c.green);
    params.Add(c.blue);
  };
  if (change.ForegroundChanged()) rgb(38, Foreground(change.now));
  if (change.BackgroundChanged()) rgb(48, Background(change.now));
}

// The terminal's own sixteen colours, bright foregrounds as 90-97.
void AddAnsiColours(const PenChange& change, SgrParams& params) {
  if (change.ForegroundChanged()) {
    const int ansi = PcToAnsiColour(Foreground(change.now));
    params.Add(ansi < 8 ? 30 + ansi : 90 + ansi - 8);
  }
  if (change.BackgroundChanged()) params.Add(40 + PcToAnsiColour(Background(change.now)));
}

// The console shows bold as the bright foreground (and takes 90-97 as the
// same bold plus colour), so bright colours are bold + 30-37.
void AddLinuxConsoleColours(const PenChange& change, SgrParams& params) {
  const int fg = Foreground(change.now);
  const bool bright = fg >= 8;
  const bool was_bright = !change.fresh && Foreground(change.old) >= 8;
  if (bright != was_bright) {
    params.Add(bright ? 1 : 22);
  }
  if (change.fresh || (fg & 7) != (Foreground(change.old) & 7)) {
    params.Add(30 + PcToAnsiColour(fg & 7));
  }
  if (change.BackgroundChanged()) params.Add(40 + PcToAnsiColour(Background(change.now)));
}

}  // namespace

Renderer::Renderer(ColourMode colour_mode, int terminal_rows, int terminal_columns, EraseMode erase_mode)
    : colour_mode_(colour_mode), erase_mode_(erase_mode) {
  Resize(terminal_rows, terminal_columns);
}

void Renderer::SetColours(ColourMode colour_mode) {
  const auto plain = [](ColourMode mode) { return mode == ColourMode::TrueColour || mode == ColourMode::Ansi16; };
  if (plain(colour_mode) && plain(colour_mode_)) {
    colour_mode_ = colour_mode;
    pen_.reset();
  }
}

void Renderer::AppendStart(std::string& out) {
  out += kHideCursor;
  out += kAutowrapOff;
  if (colour_mode_ == ColourMode::LinuxConsole) {
    out += LinuxConsolePaletteBytes();
  }
  cursor_shown_ = false;
  autowrap_off_ = true;
}

std::string Renderer::GiveBackBytes() const {
  std::string out(kResetPen);
  if (colour_mode_ == ColourMode::LinuxConsole) {
    out += kLinuxConsolePaletteReset;
  }
  out += kAutowrapOn;
  out += kShowCursor;
  return out;
}

void Renderer::Adopt(const TextScreen& screen) {
  SetAreaSize(screen.Width());
  for (int row = 1; row <= visible_rows_; ++row) {
    for (int column = 1; column <= width_; ++column) {
      shadow_[Index(row, column)] = Shown(screen, row, column);
      known_[Index(row, column)] = true;
    }
  }
  clear_count_ = screen.ClearCount();
  cleared_ = false;
  outside_black_ = false;
}

void Renderer::Resize(int terminal_rows, int terminal_columns) {
  if (terminal_rows <= 0 || terminal_columns <= 0) {
    terminal_rows = kScreenRows;
    terminal_columns = kMaxWidth;
  }
  terminal_rows_ = terminal_rows;
  terminal_columns_ = terminal_columns;
  rows_.SetTerminalRows(terminal_rows);
  SetAreaSize(width_);
  Invalidate();
}

void Renderer::Invalidate() {
  known_.fill(false);
  pen_.reset();
  cursor_ = {};
  cursor_shown_.reset();
  autowrap_off_ = false;
  outside_black_ = false;
  notice_shown_ = false;
}

void Renderer::SetAreaSize(int width) {
  if (width != width_) {
    known_.fill(false);
  }
  width_ = width;
  visible_rows_ = rows_.ShownRows();
  visible_columns_ = std::min(width_, terminal_columns_);
}

bool Renderer::HasOutside() const { return terminal_rows_ > visible_rows_ || terminal_columns_ > visible_columns_; }

bool Renderer::Matches(const TextScreen& screen, int row, int column) const {
  return Matches(Shown(screen, row, column), Index(row, column));
}

bool Renderer::Matches(const Cell& model, int index) const {
  return known_[index] && ShownGlyph(shadow_[index].glyph) == ShownGlyph(model.glyph) &&
         shadow_[index].attribute == model.attribute;
}

void Renderer::Render(const TextScreen& screen, std::string& out) {
  if (screen.Width() != width_) {
    SetAreaSize(screen.Width());
  }
  if (screen.ClearCount() != clear_count_) {
    clear_count_ = screen.ClearCount();
    cleared_ = true;
  }
  if (!autowrap_off_) {
    out += kAutowrapOff;
    autowrap_off_ = true;
  }
  if (TooSmall()) {
    RenderNotice(out);
    return;
  }
  const ScreenState& state = screen.State();
  // The shadow is kept by terminal row, so a window that moved needs no
  // invalidation: the rows that now show other cells differ from it.
  rows_.Follow(state.cursor.row);

  const std::size_t draw_start = out.size();
  int first_row = 0;
  int last_row = 0;
  if (cleared_ && !outside_black_) {
    EraseAll(screen, out);
    first_row = 1;
    last_row = terminal_rows_;
  }
  if (const int tail = EraseTail(screen, out); tail != 0) {
    if (first_row == 0) {
      first_row = tail;
    }
    last_row = std::max(last_row, visible_rows_);
  }
  for (int row = 1; row <= visible_rows_; ++row) {
    const std::size_t before = out.size();
    PaintRow(screen, row, out);
    if (out.size() != before) {
      if (first_row == 0) {
        first_row = row;
      }
      last_row = std::max(last_row, row);
    }
  }

  const int cursor_row = rows_.TerminalRow(state.cursor.row);
  const bool show = state.cursor_visible && cursor_row != 0 && state.cursor.column <= visible_columns_;
  // The user sees the cursor ride along while a multi-row repaint is drawn
  // unless it is hidden meanwhile; an echo on the cursor's own row needs no
  // hiding.
  const bool drew = out.size() != draw_start;
  const bool only_cursor_row = show && first_row == last_row && first_row == cursor_row;
  if (drew && cursor_shown_ == true && !only_cursor_row) {
    out.insert(draw_start, kHideCursor);
    cursor_shown_ = false;
  }
  if (show) {
    MoveOver(screen, cursor_row, state.cursor.column, out);
    if (cursor_shown_ != true) {
      out += kShowCursor;
      cursor_shown_ = true;
    }
  } else if (cursor_shown_ != false) {
    out += kHideCursor;
    cursor_shown_ = false;
  }
}

std::vector<std::string> NoticeLines(int columns, int rows, int width_needed, int rows_needed) {
  // A size is one word: "80 x 24" never breaks. '\x01' holds its blanks
  // while the words are split.
  const auto size = [](int c, int r) { return std::to_string(c) + "\x01x\x01" + std::to_string(r); };
  const auto compact = [](int c, int r) { return std::to_string(c) + "x" + std::to_string(r); };
  const std::string has = size(columns, rows);
  const std::string needs = size(width_needed, rows_needed);
  // From the whole notice down to the two sizes alone: the first whose
  // lines, wrapped by words, fit is shown.
  const std::vector<std::vector<std::string>> forms = {
      {"Terminal too small: " + has, "Needs at least " + needs, "(columns x rows).", "Enlarge the window to go on."},
      {"Terminal too small: " + has, "Needs at least " + needs, "(columns x rows)."},
      {"Terminal too small: " + has, "Needs at least " + needs},
      {"Too small: " + has, "Needs " + needs},
      {"Too small: " + has + ", needs " + needs},  // one row
      {has, needs},
      {has + ", needs " + needs},
      {compact(columns, rows), compact(width_needed, rows_needed)},
      {compact(columns, rows) + ", needs " + compact(width_needed, rows_needed)},
  };
  const auto wrap = [columns](const std::vector<std::string>& sentences, std::vector<std::string>& lines) {
    lines.clear();
    for (const std::string& sentence : sentences) {
      std::string line;
      std::size_t at = 0;
      while (at < sentence.size()) {
        std::size_t end = sentence.find(' ', at);
        if (end == std::string::npos) end = sentence.size();
        const std::string word = sentence.substr(at, end - at);
        at = end + 1;
        if (static_cast<int>(word.size()) > columns) return false;
        if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > columns) {
          lines.push_back(line);
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      lines.push_back(line);
    }
    return true;
  };
  std::vector<std::string> lines;
  bool fits = false;
  for (const std::vector<std::string>& form : forms) {
    if (wrap(form, lines) && static_cast<int>(lines.size()) <= rows) {
      fits = true;
      break;
    }
  }
  if (!fits) {
    // Not even the two sizes fit whole: each on a row of its own, cut at
    // the edge, what the terminal has first.
    lines = {compact(columns, rows), compact(width_needed, rows_needed)};
    lines.resize(static_cast<std::size_t>(std::min(rows, 2)));
    for (std::string& line : lines) line.resize(std::min(line.size(), static_cast<std::size_t>(columns)));
  }
  for (std::string& line : lines) std::replace(line.begin(), line.end(), '\x01', ' ');
  return lines;
}

// Instead of a screen that would show in pieces: what the terminal needs and
// what it has, centred, in light grey on black. Drawn once per size; the
// keys go on working behind it, and a later resize repaints (Resize).
void Renderer::RenderNotice(std::string& out) {
  if (notice_shown_) {
    return;
  }
  const std::vector<std::string> lines = NoticeLines(terminal_columns_, terminal_rows_, width_, kMinTerminalRows);
  const int line_count = static_cast<int>(lines.size());
  if (cursor_shown_ != false) {
    out += kHideCursor;
    cursor_shown_ = false;
  }
  AppendPen(kDefaultAttribute, out);
  out += kEraseDisplay;
  const int first_row = std::max(1, (terminal_rows_ - line_count) / 2 + 1);
  int row = first_row;
  for (const std::string& line : lines) {
    if (row > terminal_rows_) {
      break;
    }
    const int length = std::min(static_cast<int>(line.size()), terminal_columns_);
    const int column = std::max(1, (terminal_columns_ - length) / 2 + 1);
    MoveTo(row, column, out);
    out.append(line, 0, static_cast<std::size_t>(length));
    cursor_ = {row, 0};  // possibly on the last column: treat the column as unknown
    ++row;
  }
  notice_end_row_ = std::min(row, terminal_rows_);
  // The terminal shows nothing of the model now, and what it showed before
  // the program is gone: from here on the outside is black, as after a clear.
  known_.fill(false);
  outside_black_ = false;
  cleared_ = true;
  notice_shown_ = true;
}

bool Renderer::AppendBlankEnd(const TextScreen& screen, std::string& out) {
  if (!cleared_ && screen.ClearCount() == clear_count_) {
    return false;  // the terminal still shows what it showed before the program
  }
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= screen.Width(); ++column) {
      if (!IsBlank(screen.At(row, column).glyph)) {
        return false;
      }
    }
  }
  out += kResetPen;
  out += kEraseDisplay;
  out += kCursorHome;
  pen_.reset();
  cursor_ = {1, 1};
  known_.fill(false);
  return true;
}

ScreenPos Renderer::TerminalCursor(const TextScreen& screen) const {
  if (notice_shown_) {
    return {notice_end_row_, 1};
  }
  const ScreenPos cursor = screen.State().cursor;
  const int row = rows_.TerminalRow(cursor.row);
  return {row != 0 ? row : std::min(cursor.row, terminal_rows_), cursor.column};
}

void Renderer::EraseAll(const TextScreen& screen, std::string& out) {
  constexpr TextAttribute kOutside = kDefaultAttribute;  // light grey on black
  if (erase_mode_ == EraseMode::BackgroundColour) {
    // Erase with the attribute that leaves the least to paint afterwards; the
    // outside must come out black.
    std::array<int, 256> count{};
    const bool black_only = HasOutside();
    for (int row = 1; row <= visible_rows_; ++row) {
      for (int column = 1; column <= visible_columns_; ++column) {
        const Cell& c = Shown(screen, row, column);
        if (!IsBlank(c.glyph) || Blinks(c.attribute)) {
          continue;
        }
        if (black_only && Background(c.attribute) != 0) {
          continue;
        }
        ++count[c.attribute];
      }
    }
    TextAttribute fill = kOutside;
    for (int a = 0; a < 256; ++a) {
      if (count[a] > count[fill]) {
        fill = static_cast<TextAttribute>(a);
      }
    }
    AppendPen(fill, out);
    out += kEraseDisplay;
    for (int row = 1; row <= visible_rows_; ++row) {
      for (int column = 1; column <= visible_columns_; ++column) {
        shadow_[Index(row, column)] = Cell{' ', fill};
        known_[Index(row, column)] = true;
      }
    }
  } else {
    // Only the outside is written here; the model area is painted cell by
    // cell, all of it: with no erase, a cell the clear left equal to what
    // Adopt assumed would otherwise keep whatever the terminal showed.
    for (int row = 1; row <= visible_rows_; ++row) {
      for (int column = 1; column <= visible_columns_; ++column) {
        known_[Index(row, column)] = false;
      }
    }
    // Blanks cost a byte a cell, so they are written out only near the
    // screen, as far as twice its size: the rest of a larger terminal is
    // erased (in the default background there, the best that costs no more
    // than the screen itself whatever the size).
    const int blank_rows = std::min(terminal_rows_, kOutsideBlankFactor * kScreenRows);
    const int blank_columns = std::min(terminal_columns_, kOutsideBlankFactor * width_);
    for (int row = 1; row <= blank_rows; ++row) {
      const int from = row <= visible_rows_ ? visible_columns_ + 1 : 1;
      if (from > terminal_columns_) {
        continue;
      }
      MoveTo(row, from, out);
      AppendPen(kOutside, out);
      if (from <= blank_columns) {
        out.append(static_cast<std::size_t>(blank_columns) - static_cast<std::size_t>(from) + 1, ' ');
      }
      if (blank_columns < terminal_columns_) {
        out += kEraseToLineEnd;
      }
      cursor_ = {row, 0};  // possibly at the last column; treat the column as unknown
    }
    if (blank_rows < terminal_rows_) {
      MoveTo(blank_rows + 1, 1, out);
      AppendPen(kOutside, out);
      out += kEraseBelow;
    }
  }
  outside_black_ = true;
}

// When the bottom rows of the model are all blanks in one attribute (a
// cleared screen, the blank rows under a text) and several of them need
// writing, one ED 0 from the first of them is cheaper than a run per row. It
// also reaches right of and below the model area, so only where there is
// nothing, or black, and the fill is black. Returns the first row erased, or
// 0.
int Renderer::EraseTail(const TextScreen& screen, std::string& out) {
  if (erase_mode_ != EraseMode::BackgroundColour || visible_rows_ == 0 || visible_columns_ == 0) {
    return 0;
  }
  const TextAttribute fill = Shown(screen, visible_rows_, 1).attribute;
  if (Blinks(fill)) {
    return 0;
  }
  if (HasOutside() && !(outside_black_ && Background(fill) == 0)) {
    return 0;
  }
  int first = visible_rows_ + 1;
  int dirty_rows = 0;
  for (int row = visible_rows_; row >= 1; --row) {
    bool blank = true;
    bool dirty = false;
    const int model_row = rows_.ScreenRow(row);
    for (int column = 1; column <= visible_columns_ && blank; ++column) {
      const Cell& c = screen.At(model_row, column);
      blank = IsBlank(c.glyph) && c.attribute == fill;
      dirty = dirty || !Matches(c, Index(row, column));
    }
    if (!blank) {
      break;
    }
    first = row;
    dirty_rows += dirty ? 1 : 0;
  }
  // Each dirty row would cost a move and an EL or ECH: about six bytes.
  constexpr int kRowsWorthOneErase = 3;
  if (dirty_rows < kRowsWorthOneErase) {
    return 0;
  }
  MoveTo(first, 1, out);
  AppendPen(fill, out);
  out += kEraseBelow;
  for (int row = first; row <= visible_rows_; ++row) {
    for (int column = 1; column <= visible_columns_; ++column) {
      shadow_[Index(row, column)] = Cell{' ', fill};
      known_[Index(row, column)] = true;
    }
  }
  return first;
}

void Renderer::PaintRow(const TextScreen& screen, int row, std::string& out) {
  const int model_row = rows_.ScreenRow(row);
  // Most rows are unchanged at most renders (an echo changes one cell): a
  // row whose cells are byte for byte what the terminal shows is done.
  const auto count = static_cast<std::size_t>(visible_columns_);
  const Cell* model = &screen.At(model_row, 1);
  const Cell* shown = &shadow_[static_cast<std::size_t>(Index(row, 1))];
  const bool* known = &known_[static_cast<std::size_t>(Index(row, 1))];
  if (std::equal(model, model + count, shown) && std::find(known, known + count, false) == known + count) {
    return;
  }
  for (int column = 1; column <= visible_columns_;) {
    if (Matches(screen.At(model_row, column), Index(row, column))) {
      ++column;
      continue;
    }
    if (TryEraseRun(screen, row, model_row, column, out)) {
      continue;
    }
    MoveOver(screen, row, column, out);
    PutCell(screen.At(model_row, column), row, column, out);
    ++column;
  }
}

// A run of blanks that needs writing may be cheaper to erase: ECH or EL fill
// with the pen's colours. They are used only for runs without blink, with
// blink off in the pen: libvterm and the Linux console (vc_video_erase_char)
// copy the blink attribute into erased cells, tmux does not, so a blinking
// run is written out and every terminal agrees.
bool Renderer::TryEraseRun(const TextScreen& screen, int row, int model_row, int& column, std::string& out) {
  if (erase_mode_ != EraseMode::BackgroundColour) {
    return false;
  }
  const Cell& first = screen.At(model_row, column);
  if (!IsBlank(first.glyph) || Blinks(first.attribute)) {
    return false;
  }
  const TextAttribute fill = first.attribute;

  int end = column;     // last cell of the blank run
  int needed = column;  // last cell of the run that differs from the shadow
  while (end < visible_columns_) {
    const Cell& next = screen.At(model_row, end + 1);
    if (!IsBlank(next.glyph) || next.attribute != fill) {
      break;
    }
    ++end;
    if (!Matches(next, Index(row, end))) {
      needed = end;
    }
  }
  const int span = needed - column + 1;

  // Writing spaces leaves the cursor behind the run; an erase leaves it at
  // the run's start, which costs a move when the next change follows at once.
  const bool next_adjacent = needed == end && end < visible_columns_ && !Matches(screen, row, end + 1);
  const int write_cost = span;
  const int ech_cost = CsiLength(span) + (next_adjacent ? CsiLength(span) : 0);
  // EL reaches the terminal's right edge: allowed when the run does too, or
  // when what lies right of the model area is black already and the run's
  // background is black.
  const bool el_allowed =
      end == visible_columns_ && (visible_columns_ == terminal_columns_ || (outside_black_ && Background(fill) == 0));
  const int el_cost = el_allowed ? static_cast<int>(kEraseToLineEnd.size()) : write_cost + 1;
  if (write_cost <= ech_cost && write_cost <= el_cost) {
    return false;
  }

  MoveOver(screen, row, column, out);
  AppendPen(fill, out);
  int last = needed;
  if (el_cost < ech_cost) {
    out += kEraseToLineEnd;
    last = end;
  } else {
    out += "\x1b[";
    if (span != 1) {
      AppendNumber(span, out);
    }
    out += 'X';
  }
  for (int c = column; c <= last; ++c) {
    shadow_[Index(row, c)] = Cell{' ', fill};
    known_[Index(row, c)] = true;
  }
  column = last + 1;
  return true;
}

void Renderer::PutCell(const Cell& cell, int row, int column, std::string& out) {
  AppendPen(cell.attribute, out);
  out += Cp437ToUtf8(cell.glyph);
  shadow_[Index(row, column)] = cell;
  known_[Index(row, column)] = true;
  cursor_.row = row;
  AfterGlyph(column);
}

void Renderer::AfterGlyph(int column) {
  // With autowrap off the cursor stays on the last column; a terminal that
  // drew the glyph two cells wide (East Asian ambiguous width) may disagree,
  // so the column counts as unknown there and the next move is absolute or
  // starts with CR.
  cursor_.column = column < terminal_columns_ ? column + 1 : 0;
}

void Renderer::MoveTo(int row, int column, std::string& out) {
  if (cursor_.row == row && cursor_.column == column) {
    return;
  }
  out += ShortestMove(cursor_.row, cursor_.column, row, column).View();
  cursor_ = {row, column};
}

void Renderer::MoveOver(const TextScreen& screen, int row, int column, std::string& out) {
  if (cursor_.row == row && cursor_.column == column) {
    return;
  }
  const Seq best = ShortestMove(cursor_.row, cursor_.column, row, column);
  // Writing the cells in between again can be shorter than any move: when
  // the terminal shows them as the model has them and in the current pen.
  if (cursor_.row == row && cursor_.column != 0 && cursor_.column < column && pen_.has_value()) {
    int bytes = 0;
    bool usable = true;
    for (int c = cursor_.column; c < column && usable; ++c) {
      usable = Matches(screen, row, c) && Shown(screen, row, c).attribute == *pen_;
      if (usable) {
        bytes += static_cast<int>(Cp437ToUtf8(Shown(screen, row, c).glyph).size());
      }
      usable = usable && bytes <= best.Length();
    }
    if (usable) {
      for (int c = cursor_.column; c < column; ++c) {
        out += Cp437ToUtf8(Shown(screen, row, c).glyph);
      }
      cursor_.column = column;
      return;
    }
  }
  out += best.View();
  cursor_ = {row, column};
}

void Renderer::AppendPen(TextAttribute attribute, std::string& out) {
  if (pen_ == attribute) {
    return;
  }
  // From an unknown pen, SGR 0 first: it also clears bold, underline,
  // reverse and whatever else the terminal was left with.
  const PenChange change{attribute, pen_.value_or(0), !pen_.has_value()};
  out += "\x1b[";
  SgrParams params(out);
  if (change.fresh) {
    params.Add(0);
  }
  switch (colour_mode_) {
    case ColourMode::TrueColour: AddTrueColours(change, params); break;
    case ColourMode::Ansi16: AddAnsiColours(change, params); break;
    case ColourMode::LinuxConsole: AddLinuxConsoleColours(change, params); break;
  }
  const bool blink = Blinks(attribute);
  if (blink != (!change.fresh && Blinks(change.old))) {
    if (blink) {
      params.Add(5);
    } else if (!change.fresh) {
      params.Add(25);
    }
  }
  out += 'm';
  pen_ = attribute;
}

}  // namespace mkd
