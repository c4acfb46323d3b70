// The renderer: brings a terminal from what it shows to what the text screen
// model holds, in as few bytes as it can.
//
// Contract:
// - Bytes go into a caller's buffer; the renderer never touches a file
//   descriptor. The terminal shell writes the buffer in one write().
// - It remembers what the terminal shows: a shadow of the model's area, kept
//   by terminal row, the terminal's current pen (SGR state), its cursor
//   position and the modes it set. Render writes only cells that differ from
//   the shadow.
// - The model stands at the top left of the terminal. On a terminal of 24
//   rows the 25 rows are mapped onto 24 (row_mapping.h: the key line and the
//   cursor's row always show). A terminal with fewer rows than that, or
//   fewer columns than the model, shows a notice of the size it needs and
//   the size it has instead of the screen; the model goes on changing behind
//   it and shows whole at the first render after the terminal has grown.
//   Nothing is ever wrapped or scrolled: autowrap is off while the program
//   runs, no glyph is written past the terminal's last column, and no line
//   feed is sent on its bottom row.
// - Before the model's first ClearScreen the terminal keeps what it showed at
//   start (Adopt). From that ClearScreen on, everything outside the model's
//   area is black, whatever the terminal showed or the size it takes later.
// - Colours are always explicit (never the terminal's default colours), so the
//   screen looks the same on a dark and on a light terminal theme.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/row_mapping.h"
#include "core/screen_types.h"
#include "core/text_screen.h"

namespace mkd {

enum class ColourMode {
  TrueColour,    // SGR 38;2 / 48;2 with the VGA values: exact colours
  Ansi16,        // SGR 30-37 and 90-97, 40-47: the terminal's own palette
  LinuxConsole,  // SGR 30-37 with bold for bright; the VGA palette is loaded
};

// How a run of blanks can be erased.
enum class EraseMode {
  BackgroundColour,  // ECH, EL and ED fill with the current background colour
  WriteBlanks,       // erases would use the default background: write spaces
};

// The notice a terminal too small for the screen shows instead, line by
// line: what it has and what it needs, wrapped by words to `columns`, in as
// many of `rows` as it takes; where the whole notice does not fit, first the
// explanation goes and then the words, so that the two sizes (what it has
// first) stay longest. A size ("80 x 24") is never broken.
std::vector<std::string> NoticeLines(int columns, int rows, int width_needed, int rows_needed);

class Renderer {
 public:
  // A size of 0 (unknown, or not a terminal) is taken as 25 x 80.
  Renderer(ColourMode colour_mode, int terminal_rows, int terminal_columns,
           EraseMode erase_mode = EraseMode::BackgroundColour);

  // The start: visible cursor hidden, autowrap off, on the Linux console the
  // VGA palette loaded.
  void AppendStart(std::string& out);

  // The terminal shows, as far as the model is concerned, the model's present
  // cells: the screen is kept as it was found. Only later changes are written.
  // Call it right after OpenScreen.
  void Adopt(const TextScreen& screen);

  // Appends the bytes that bring the terminal from what it shows to the model,
  // the visible cursor included. Nothing when nothing changed.
  void Render(const TextScreen& screen, std::string& out);

  // After SIGWINCH: the next Render repaints everything.
  void Resize(int terminal_rows, int terminal_columns);
  // What the terminal shows is unknown (resumed after a stop, another program
  // used it): the next Render repaints everything.
  void Invalidate();

  // The bytes that give the terminal back, without the cursor placement (the
  // terminal shell places the cursor first): SGR 0, the Linux console's
  // palette reset, autowrap on, visible cursor on. The cursor shape is never
  // changed, so it needs no restoring.
  std::string GiveBackBytes() const;

  // At the end, when the model has been cleared since Adopt and nothing is
  // left on it (every cell a blank, whatever its colours: the exit key's
  // clear, a session that cleared the screen for the shell): appends SGR 0,
  // an erase of the whole terminal and the cursor to the top left, so the
  // shell finds a blank screen in the terminal's own colours rather than in
  // the PC's black, and returns true. Otherwise appends nothing: a screen
  // with something on it (a failure report) stays as it stands.
  bool AppendBlankEnd(const TextScreen& screen, std::string& out);

  // Where the terminal's cursor is to be left at the end: the model's cursor
  // as the terminal shows it, or the row under the notice.
  ScreenPos TerminalCursor(const TextScreen& screen) const;

  ColourMode Colours() const { return colour_mode_; }
  // Between TrueColour and Ansi16 only, before the first Render: their start
  // and give-back bytes are the same. Any other change is ignored.
  void SetColours(ColourMode colour_mode);
  EraseMode Erases() const { return erase_mode_; }
  int TerminalRows() const { return terminal_rows_; }
  int TerminalColumns() const { return terminal_columns_; }
  // The terminal is too small for the screen: it shows the notice.
  bool TooSmall() const { return terminal_rows_ < kMinTerminalRows || terminal_columns_ < width_; }
  const RowMapping& Rows() const { return rows_; }

 private:
  struct Position {
    int row = 0;     // 0: unknown
    int column = 0;  // 0: unknown
  };

  // Shadow cells are kept by terminal row; Shown is the model cell a
  // terminal row shows.
  static int Index(int row, int column) { return (row - 1) * kMaxWidth + (column - 1); }
  const Cell& Shown(const TextScreen& screen, int row, int column) const {
    return screen.At(rows_.ScreenRow(row), column);
  }
  bool Matches(const TextScreen& screen, int row, int column) const;
  bool Matches(const Cell& model, int index) const;
  void RenderNotice(std::string& out);
  bool HasOutside() const;
  void SetAreaSize(int width);
  void EraseAll(const TextScreen& screen, std::string& out);
  int EraseTail(const TextScreen& screen, std::string& out);
  void PaintRow(const TextScreen& screen, int row, std::string& out);
  bool TryEraseRun(const TextScreen& screen, int row, int model_row, int& column, std::string& out);
  void PutCell(const Cell& cell, int row, int column, std::string& out);
  // The cursor to (row, column) in the fewest bytes.
  void MoveTo(int row, int column, std::string& out);
  // The same, or by writing the cells in between again where they are
  // shown as `screen` has them, in the current pen, and that is shorter.
  void MoveOver(const TextScreen& screen, int row, int column, std::string& out);
  void AppendPen(TextAttribute attribute, std::string& out);
  void AfterGlyph(int column);

  ColourMode colour_mode_;
  EraseMode erase_mode_;
  int terminal_rows_ = kScreenRows;
  int terminal_columns_ = kMaxWidth;
  int width_ = 0;         // the model width the shadow holds
  int visible_rows_ = 0;  // terminal rows that show a model row
  RowMapping rows_;
  int visible_columns_ = 0;

  static constexpr std::size_t kCells = static_cast<std::size_t>(kScreenRows) * kMaxWidth;
  std::array<Cell, kCells> shadow_{};
  std::array<bool, kCells> known_{};

  std::optional<TextAttribute> pen_;
  Position cursor_;
  std::optional<bool> cursor_shown_;
  bool autowrap_off_ = false;
  bool outside_black_ = false;  // the terminal outside the model area is known black
  bool cleared_ = false;        // a ClearScreen has run since Adopt
  bool notice_shown_ = false;   // the terminal shows the size notice
  int notice_end_row_ = 1;      // the row below the notice
  std::uint32_t clear_count_ = 0;
};

}  // namespace mkd
