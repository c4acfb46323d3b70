// The renderer's bytes, read back through libvterm and checked cell by cell:
// glyph, foreground, background, blink; plus the byte counts that make it
// cheap (nothing for an unchanged screen, a short sequence for one cell).
#include "core/renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cp437.h"
#include "core/palette.h"
#include "core/text_screen.h"
#include "vterm_screen.h"

namespace mkd {
namespace {

ScreenPos CursorOf(const VtermScreen& vt) { return {vt.CursorRow(), vt.CursorCol()}; }

const char* ModeName(ColourMode mode) {
  switch (mode) {
    case ColourMode::TrueColour: return "TrueColour";
    case ColourMode::Ansi16: return "Ansi16";
    case ColourMode::LinuxConsole: return "LinuxConsole";
  }
  return "?";
}

constexpr ColourMode kModes[] = {ColourMode::TrueColour, ColourMode::Ansi16, ColourMode::LinuxConsole};

// Colour `pc` as the terminal holds it: an explicit RGB value or an explicit
// palette index, never the terminal's default colour.
bool ColourIs(const VtColour& got, int pc, ColourMode mode, bool foreground) {
  if (mode == ColourMode::TrueColour) {
    const Rgb want = kVgaPalette[pc];
    return got.index < 0 && !got.is_default && got.red == want.red && got.green == want.green && got.blue == want.blue;
  }
  // The Linux console shows bold as the bright foreground: there the colour
  // is the dark one and the bold attribute is checked beside it. (libvterm's
  // own bold-is-bright option does not undo the brightening on SGR 22.)
  if (mode == ColourMode::LinuxConsole && foreground) {
    pc &= 7;
  }
  return got.index >= 0 && got.index == PcToAnsiColour(pc);
}

::testing::AssertionResult Shows(const VtermScreen& vt, int row, int column, Cell want, ColourMode mode) {
  const VtCell got = vt.Cell(row, column);
  const char32_t shown = got.code_point;
  const int fg = want.attribute & 15;
  const int bg = (want.attribute >> 4) & 7;
  const bool blink = (want.attribute & 0x80) != 0;
  bool ok = shown == Cp437ToUnicode(want.glyph) && got.width == 1 && ColourIs(got.fg, fg, mode, true) &&
            ColourIs(got.bg, bg, mode, false) && got.blink == blink;
  if (mode == ColourMode::LinuxConsole) {
    ok = ok && got.bold == (fg >= 8);
  }
  if (ok) {
    return ::testing::AssertionSuccess();
  }
  auto colour = [](const VtColour& c) { return c.index >= 0 ? c.index : static_cast<int>(c.Packed()); };
  std::ostringstream what;
  what << ModeName(mode) << " (" << row << "," << column << "): want glyph 0x" << std::hex << int{want.glyph}
       << " attr 0x" << int{want.attribute} << ", got U+" << static_cast<std::uint32_t>(shown) << " fg "
       << colour(got.fg) << " bg " << colour(got.bg) << " blink " << got.blink << " bold " << got.bold;
  return ::testing::AssertionFailure() << what.str();
}

// Every cell of the model's area that the terminal can show; on a 24-row
// terminal through the renderer's row mapping.
::testing::AssertionResult ShowsModel(const VtermScreen& vt, const TextScreen& screen, int rows, int columns,
                                      ColourMode mode, const RowMapping* mapping = nullptr) {
  const int shown_rows = mapping != nullptr ? mapping->ShownRows() : std::min(rows, kScreenRows);
  for (int row = 1; row <= shown_rows; ++row) {
    const int model_row = mapping != nullptr ? mapping->ScreenRow(row) : row;
    for (int column = 1; column <= std::min(columns, screen.Width()); ++column) {
      auto r = Shows(vt, row, column, screen.At(model_row, column), mode);
      if (!r) {
        return r;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Every cell outside the model's area is a blank on explicit black.
::testing::AssertionResult OutsideIsBlack(const VtermScreen& vt, const TextScreen& screen, int rows, int columns,
                                          ColourMode mode) {
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) {
      if (row <= kScreenRows && column <= screen.Width()) {
        continue;
      }
      const VtCell got = vt.Cell(row, column);
      if (got.code_point != U' ' || !ColourIs(got.bg, 0, mode, false)) {
        return ::testing::AssertionFailure()
               << ModeName(mode) << " outside cell (" << row << "," << column << ") is not a black blank";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Reads the SGR sequences in `bytes` and fails on one that sets something to
// what it already is: the renderer is to change only what changes.
::testing::AssertionResult NoRedundantSgr(std::string_view bytes) {
  struct Pen {
    long fg = -1, bg = -1;  // -1: the terminal's default
    bool blink = false, bold = false;
  } pen;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != '\x1b' || bytes[i + 1] != '[') {
      continue;
    }
    std::size_t j = i + 2;
    while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) {
      ++j;
    }
    if (j >= bytes.size() || bytes[j] != 'm') {
      continue;
    }
    std::vector<long> p;
    std::string_view params = bytes.substr(i + 2, j - i - 2);
    while (!params.empty()) {
      const std::size_t semi = params.find(';');
      p.push_back(std::stol(std::string(params.substr(0, semi))));
      params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    }
    const std::string seq(bytes.substr(i, j - i + 1));
    for (std::size_t k = 0; k < p.size(); ++k) {
      const long v = p[k];
      auto set = [&](auto& field, auto value) -> bool {
        if (field == value) {
          return false;
        }
        field = value;
        return true;
      };
      bool changed = true;
      if (v == 0) {
        if (k != 0) {
          return ::testing::AssertionFailure() << "SGR 0 not first in " << seq;
        }
        pen = Pen{};
      } else if ((v == 38 || v == 48) && k + 4 < p.size() && p[k + 1] == 2) {
        const long rgb = p[k + 2] << 16 | p[k + 3] << 8 | p[k + 4];
        changed = set(v == 38 ? pen.fg : pen.bg, rgb);
        k += 4;
      } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) {
        changed = set(pen.fg, v);
      } else if (v >= 40 && v <= 47) {
        changed = set(pen.bg, v);
      } else if (v == 5 || v == 25) {
        changed = set(pen.blink, v == 5);
      } else if (v == 1 || v == 22) {
        changed = set(pen.bold, v == 1);
      } else {
        return ::testing::AssertionFailure() << "unexpected SGR parameter " << v << " in " << seq;
      }
      if (!changed) {
        return ::testing::AssertionFailure() << "redundant parameter " << v << " in " << seq;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct Failed {
  int code;
};

class RendererTest : public ::testing::Test {
 protected:
  RendererTest() : screen_([](int code) { throw Failed{code}; }) { screen_.OpenScreen(80, {1, 1}); }

  void Put(int row, int column, std::uint8_t glyph, TextAttribute attribute) {
    screen_.MoveCursor(static_cast<std::int16_t>(row), static_cast<std::int16_t>(column));
    screen_.SetAttribute(attribute);
    const char byte = static_cast<char>(glyph);
    screen_.PutText(TextView(&byte, 1));
  }

  // Rows 1-23 of the model hold every glyph (but 13 and 29, which PutText
  // acts on) and every attribute, mixed so that neighbours differ.
  void FillEverything() {
    for (int i = 0; i < 23 * 80; ++i) {
      auto glyph = static_cast<std::uint8_t>(i % 256);
      if (glyph == 13 || glyph == 29) {
        glyph = '#';
      }
      Put(1 + i / 80, 1 + i % 80, glyph, static_cast<TextAttribute>((i * 37) % 256));
    }
  }

  std::string RenderOnce(Renderer& renderer) {
    std::string out;
    renderer.Render(screen_, out);
    return out;
  }

  TextScreen screen_;
};

TEST_F(RendererTest, EveryGlyphAndAttributeArrivesInEveryColourMode) {
  FillEverything();
  for (ColourMode mode : kModes) {
    VtermScreen vt(25, 80);
    Renderer renderer(mode, 25, 80);
    std::string out;
    renderer.AppendStart(out);
    renderer.Render(screen_, out);
    vt.Feed(out);
    EXPECT_TRUE(ShowsModel(vt, screen_, 25, 80, mode));
    EXPECT_TRUE(NoRedundantSgr(out)) << ModeName(mode);
    EXPECT_EQ(vt.ScrolledLines(), 0) << ModeName(mode);
    EXPECT_EQ(RenderOnce(renderer), "") << ModeName(mode) << ": an unchanged screen writes nothing";
  }
}

TEST_F(RendererTest, SgrFormsPerColourMode) {
  struct Case {
    ColourMode mode;
    TextAttribute from;
    TextAttribute to;
    std::string_view bytes;  // what the change of pen costs
  };
  const Case cases[] = {
      {ColourMode::TrueColour, 0x17, 0x1E, "\x1b[38;2;255;255;85m"},
      {ColourMode::TrueColour, 0x1E, 0x9E, "\x1b[5m"},
      {ColourMode::TrueColour, 0x9E, 0x0E, "\x1b[48;2;0;0;0;25m"},
      {ColourMode::Ansi16, 0x17, 0x1E, "\x1b[93m"},
      {ColourMode::Ansi16, 0x1E, 0x61, "\x1b[34;43m"},  // PC blue is ANSI 4, brown ANSI 3
      {ColourMode::Ansi16, 0x07, 0x0C, "\x1b[91m"},     // light red: ANSI bright 1
      {ColourMode::LinuxConsole, 0x17, 0x1E, "\x1b[1;33m"},
      {ColourMode::LinuxConsole, 0x1E, 0x16, "\x1b[22m"},
      {ColourMode::LinuxConsole, 0x1E, 0x1C, "\x1b[31m"},
  };
  for (const Case& c : cases) {
    Renderer renderer(c.mode, 25, 80);
    Put(5, 5, ' ', 0x07);
    Put(5, 6, ' ', 0x07);
    renderer.Adopt(screen_);
    Put(5, 5, 'A', c.from);
    RenderOnce(renderer);
    Put(5, 6, 'B', c.to);  // the cursor stands right there: only the pen and the glyph
    EXPECT_EQ(RenderOnce(renderer), std::string(c.bytes) + "B")
        << ModeName(c.mode) << " from 0x" << std::hex << int{c.from} << " to 0x" << int{c.to};
  }
}

// Small edits cost what they must and no more: the typed digit is one byte
// when the cursor already stands there, the erase 29 32 29 is BS space BS.
TEST_F(RendererTest, SmallChangesWriteShortSequences) {
  Renderer renderer(ColourMode::TrueColour, 25, 80);
  screen_.SetAttribute(0x0F);
  screen_.ClearScreen();
  RenderOnce(renderer);
  screen_.MoveCursor(21, 1);
  screen_.SetCursorVisible(true);
  EXPECT_EQ(RenderOnce(renderer), "\x1b[21H\x1b[?25h");
  screen_.PutText("3");
  EXPECT_EQ(RenderOnce(renderer), "3");  // the pen is still the one the clear set
  screen_.PutText("4");
  EXPECT_EQ(RenderOnce(renderer), "4");
  screen_.PutText("\x1d \x1d");
  EXPECT_EQ(RenderOnce(renderer), "\b \b");
  screen_.SetCursorVisible(false);
  EXPECT_EQ(RenderOnce(renderer), "\x1b[?25l");

  struct Move {
    ScreenPos cell;
    std::string_view bytes;
  };
  // From where the previous write left the cursor.
  const Move moves[] = {
      {{10, 10}, "\x1b[10;10HX"}, {{10, 12}, " X"},  // the blank in between is written again: one byte
      {{10, 20}, "\x1b[7CX"},                        // seven cells on: CUF
      {{11, 1}, "\r\nX"},         {{11, 3}, " X"},  {{9, 4}, "\x1b[2AX"}, {{9, 1}, "\rX"},
  };
  for (const Move& m : moves) {
    Put(m.cell.row, m.cell.column, 'X', 0x0F);
    EXPECT_EQ(RenderOnce(renderer), m.bytes) << "cell " << m.cell.row << "," << m.cell.column;
  }
}

TEST_F(RendererTest, ClearedScreenIsOneEraseAndTheLastCellNeverScrolls) {
  for (ColourMode mode : kModes) {
    VtermScreen vt(25, 80);
    Renderer renderer(mode, 25, 80);
    std::string start;
    renderer.AppendStart(start);
    vt.Feed(start);
    renderer.Adopt(screen_);
    screen_.SetAttribute(0x17);
    screen_.ClearScreen();
    const std::string cleared = RenderOnce(renderer);
    vt.Feed(cleared);
    EXPECT_LT(cleared.size(), 64u) << ModeName(mode);
    EXPECT_TRUE(ShowsModel(vt, screen_, 25, 80, mode));

    // The key line, then a ClearBottomRow: row 25 to its last cell.
    screen_.SetAttribute(0x1E);
    screen_.AssignSoftKey(2, "EXIT");
    screen_.ShowSoftKeys();
    vt.Feed(RenderOnce(renderer));
    EXPECT_TRUE(ShowsModel(vt, screen_, 25, 80, mode));
    screen_.SetAttribute(0x40);
    screen_.ClearBottomRow();
    vt.Feed(RenderOnce(renderer));
    EXPECT_TRUE(ShowsModel(vt, screen_, 25, 80, mode));
    EXPECT_EQ(vt.ScrolledLines(), 0) << ModeName(mode);
  }
}

// A painted screen cleared again (the exit key's end) is one ED 0 where that
// keeps the outside black, row by row where it would not.
TEST_F(RendererTest, ClearingAPaintedScreenIsOneEraseWhereTheOutsideAllows) {
  struct Case {
    int rows, columns;
    TextAttribute attribute;
    bool one_erase;
  };
  const Case cases[] = {
      {25, 80, 0x1F, true}, {30, 100, 0x0F, true}, {30, 100, 0x1F, false},  // ED 0 would paint the outside blue
  };
  for (const Case& c : cases) {
    VtermScreen vt(c.rows, c.columns);
    Renderer renderer(ColourMode::TrueColour, c.rows, c.columns);
    screen_.SetAttribute(0x07);
    screen_.ClearScreen();
    FillEverything();
    vt.Feed(RenderOnce(renderer));
    screen_.SetAttribute(c.attribute);
    screen_.ClearScreen();
    const std::string out = RenderOnce(renderer);
    vt.Feed(out);
    EXPECT_EQ(out.find("\x1b[J") != std::string::npos, c.one_erase) << c.rows << "x" << c.columns;
    if (c.one_erase) {
      EXPECT_LT(out.size(), 64u) << c.rows << "x" << c.columns;
    }
    EXPECT_TRUE(ShowsModel(vt, screen_, c.rows, c.columns, ColourMode::TrueColour));
    EXPECT_TRUE(OutsideIsBlack(vt, screen_, c.rows, c.columns, ColourMode::TrueColour));
  }
}

// A glyph in the terminal's bottom-right cell: on a 24 x 80 terminal that is
// the model's (25, 80), shown on terminal row 24, where row 25 can hold any
// glyph.
TEST_F(RendererTest, GlyphInTheBottomRightCellDoesNotScroll) {
  VtermScreen vt(24, 80);
  Renderer renderer(ColourMode::TrueColour, 24, 80);
  Put(25, 80, 0xDB, 0x4E);
  Put(25, 79, 'a', 0x4E);
  Put(24, 80, 'b', 0x07);
  vt.Feed(RenderOnce(renderer));
  EXPECT_TRUE(ShowsModel(vt, screen_, 24, 80, ColourMode::TrueColour, &renderer.Rows()));
  EXPECT_TRUE(Shows(vt, 24, 80, {0xDB, 0x4E}, ColourMode::TrueColour));
  EXPECT_EQ(vt.ScrolledLines(), 0);
  // The cursor's column after the last cell is not trusted: the next move
  // still lands right.
  Put(25, 78, 'c', 0x4E);
  vt.Feed(RenderOnce(renderer));
  EXPECT_TRUE(Shows(vt, 24, 78, {'c', 0x4E}, ColourMode::TrueColour));

  // The give-back turns autowrap on again: two glyphs from (24, 80) now
  // scroll.
  vt.Feed(renderer.GiveBackBytes());
  vt.Feed("\x1b[24;80Hxy");
  EXPECT_EQ(vt.ScrolledLines(), 1);
  EXPECT_TRUE(vt.CursorVisible());
}

// 24 rows: the key line on the terminal's last row and 23 rows of the text
// window above it, the window moving only when the cursor leaves it. After
// every render the cursor shows on its own row and nothing has scrolled.
TEST_F(RendererTest, TwentyFourRowsShowTheKeyLineAndTheCursorsRow) {
  struct Step {
    ScreenPos cursor;
    int first_text_row;  // the window after the render
  };
  const Step steps[] = {
      {{20, 15}, 2},  // the menu's entry: rows 2-24, its blank first row left out
      {{1, 1}, 1},    // a session's top row
      {{12, 5}, 1},   // stays: the cursor is inside the window
      {{24, 1}, 2},   // a session writing at the bottom
      {{2, 7}, 2},    // stays
  };
  for (ColourMode mode : kModes) {
    FillEverything();
    Put(24, 3, 'L', 0x1E);
    screen_.SetAttribute(0x07);
    screen_.AssignSoftKey(2, "EXIT");
    screen_.ShowSoftKeys();
    screen_.SetCursorVisible(true);
    VtermScreen vt(24, 80);
    Renderer renderer(mode, 24, 80);
    std::string start;
    renderer.AppendStart(start);
    vt.Feed(start);
    for (const Step& step : steps) {
      screen_.MoveCursor(static_cast<std::int16_t>(step.cursor.row), static_cast<std::int16_t>(step.cursor.column));
      vt.Feed(RenderOnce(renderer));
      const std::string at = std::string(ModeName(mode)) + " cursor row " + std::to_string(step.cursor.row);
      EXPECT_EQ(renderer.Rows().FirstTextRow(), step.first_text_row) << at;
      EXPECT_TRUE(ShowsModel(vt, screen_, 24, 80, mode, &renderer.Rows())) << at;
      EXPECT_TRUE(Shows(vt, 24, 10, {'E', 0x70}, mode)) << at << ": the key line is on row 24";
      EXPECT_TRUE(vt.CursorVisible()) << at;
      EXPECT_EQ(CursorOf(vt), (ScreenPos{step.cursor.row - step.first_text_row + 1, step.cursor.column})) << at;
      EXPECT_EQ(renderer.TerminalCursor(screen_), CursorOf(vt)) << at;
      EXPECT_EQ(vt.ScrolledLines(), 0) << at;
    }
    screen_.OpenScreen(80, {1, 1});
  }
}

// Fewer than 24 rows or 80 columns: the terminal shows the size it has and
// the size it needs, once, and nothing of the screen; the model goes on
// changing behind it, and the first render at a size that fits shows it
// whole, with black around it.
TEST_F(RendererTest, TooSmallTerminalsShowTheNoticeUntilTheyFit) {
  struct Size {
    int rows, columns;
    std::vector<std::string> notice;  // its rows, blanks around them taken off
  };
  const std::vector<std::string> whole_notice_60x20 = {"Terminal too small: 60 x 20", "Needs at least 80 x 24",
                                                       "(columns x rows).", "Enlarge the window to go on."};
  // Wrapped by words, never inside a size; where rows run out the
  // explanation goes first and the two sizes stay longest.
  const Size sizes[] = {
      {20, 60, whole_notice_60x20},
      {25,
       79,
       {"Terminal too small: 79 x 25", "Needs at least 80 x 24", "(columns x rows).", "Enlarge the window to go on."}},
      {23,
       80,
       {"Terminal too small: 80 x 23", "Needs at least 80 x 24", "(columns x rows).", "Enlarge the window to go on."}},
      {10,
       40,
       {"Terminal too small: 40 x 10", "Needs at least 80 x 24", "(columns x rows).", "Enlarge the window to go on."}},
      {8,
       20,
       {"Terminal too small:", "20 x 8", "Needs at least", "80 x 24", "(columns x rows).", "Enlarge the window",
        "to go on."}},
      {5, 20, {"Terminal too small:", "20 x 5", "Needs at least", "80 x 24", "(columns x rows)."}},
      {4, 26, {"Terminal too small: 26 x 4", "Needs at least 80 x 24", "(columns x rows)."}},
      {4, 20, {"Terminal too small:", "20 x 4", "Needs at least", "80 x 24"}},
      {3, 20, {"Too small: 20 x 3", "Needs 80 x 24"}},
      {3, 12, {"12 x 3", "80 x 24"}},
      {1, 40, {"Too small: 40 x 1, needs 80 x 24"}},
      {1, 20, {"20x1, needs 80x24"}},
      {2, 5, {"5x2", "80x24"}},
      {2, 3, {"3x2", "80x"}},
      {1, 1, {"1"}},
  };
  for (const Size& size : sizes) {
    for (ColourMode mode : kModes) {
      const std::string at = std::to_string(size.columns) + " x " + std::to_string(size.rows) + " " + ModeName(mode);
      FillEverything();
      screen_.SetCursorVisible(true);
      VtermScreen vt(size.rows, size.columns);
      Renderer renderer(mode, size.rows, size.columns);
      vt.Feed(RenderOnce(renderer));
      EXPECT_TRUE(renderer.TooSmall()) << at;
      std::vector<std::string> notice;
      std::string shown;
      for (int row = 1; row <= size.rows; ++row) {
        const std::string text = vt.RowText(row);
        shown += text + "\n";
        const std::size_t first = text.find_first_not_of(' ');
        if (first != std::string::npos) notice.push_back(text.substr(first, text.find_last_not_of(' ') + 1 - first));
      }
      EXPECT_EQ(notice, size.notice) << at << "\n" << shown;
      EXPECT_FALSE(vt.CursorVisible()) << at;
      EXPECT_EQ(vt.ScrolledLines(), 0) << at;
      EXPECT_LE(renderer.TerminalCursor(screen_).row, size.rows) << at;
      // Typing goes on: the model changes, the terminal is left alone.
      Put(20, 15, '3', 0x0F);
      EXPECT_EQ(RenderOnce(renderer), "") << at;

      vt.Resize(30, 100);
      renderer.Resize(30, 100);
      vt.Feed(RenderOnce(renderer));
      EXPECT_FALSE(renderer.TooSmall()) << at;
      EXPECT_TRUE(ShowsModel(vt, screen_, 30, 100, mode)) << at;
      EXPECT_TRUE(OutsideIsBlack(vt, screen_, 30, 100, mode)) << at;
      EXPECT_TRUE(vt.CursorVisible()) << at;
      EXPECT_EQ(CursorOf(vt), (ScreenPos{20, 16})) << at;
      screen_.OpenScreen(80, {1, 1});
    }
  }
}

TEST_F(RendererTest, LargerTerminalKeepsItsTextUntilTheFirstClearThenTurnsBlack) {
  for (ColourMode mode : kModes) {
    for (int width : {80, 40}) {
      screen_.OpenScreen(width, {30, 5});
      VtermScreen vt(40, 120);
      // What the shell left: text everywhere, in the terminal's default colours.
      for (int row = 1; row <= 40; ++row) {
        vt.Feed("\x1b[" + std::to_string(row) + "Hshell output " + std::string(100, 'x'));
      }
      Renderer renderer(mode, 40, 120);
      renderer.Adopt(screen_);
      Put(3, 5, 'M', 0x1E);
      vt.Feed(RenderOnce(renderer));
      EXPECT_TRUE(Shows(vt, 3, 5, {'M', 0x1E}, mode));
      EXPECT_EQ(vt.Cell(3, 7).code_point, U'o') << "before the first clear the rest stays";
      EXPECT_EQ(vt.Cell(30, 1).code_point, U's');

      screen_.SetAttribute(0x17);
      screen_.ClearScreen();
      vt.Feed(RenderOnce(renderer));
      EXPECT_TRUE(ShowsModel(vt, screen_, 40, 120, mode)) << "width " << width;
      EXPECT_TRUE(OutsideIsBlack(vt, screen_, 40, 120, mode)) << "width " << width;

      // After a resize, the new cells (the terminal's default background) are
      // made black too.
      vt.Resize(50, 150);
      renderer.Resize(50, 150);
      vt.Feed(RenderOnce(renderer));
      EXPECT_TRUE(ShowsModel(vt, screen_, 50, 150, mode));
      EXPECT_TRUE(OutsideIsBlack(vt, screen_, 50, 150, mode)) << "width " << width;
    }
  }
}

// A clear in the attribute the model starts with leaves cells equal to what
// Adopt assumed; they still have to reach the terminal, which shows the
// shell's text there. Writing blanks (inside GNU screen) has no erase to do it.
TEST_F(RendererTest, TheFirstClearReachesEveryCellInBothEraseModes) {
  for (EraseMode erase : {EraseMode::BackgroundColour, EraseMode::WriteBlanks}) {
    for (ColourMode mode : kModes) {
      screen_.OpenScreen(80, {10, 1});
      VtermScreen vt(25, 80);
      for (int row = 1; row <= 25; ++row) {
        vt.Feed("\x1b[" + std::to_string(row) + "Hshell output " + std::string(60, 'x'));
      }
      Renderer renderer(mode, 25, 80, erase);
      renderer.Adopt(screen_);
      screen_.SetAttribute(0x07);  // light grey on black, as at start
      screen_.ClearScreen();
      Put(12, 30, 'M', 0x1E);
      vt.Feed(RenderOnce(renderer));
      EXPECT_TRUE(ShowsModel(vt, screen_, 25, 80, mode)) << "erase mode " << static_cast<int>(erase);
    }
  }
}

// The end on a light terminal theme: an emptied screen is given back blank
// in the terminal's own colours, the whole window, cursor at the top left;
// a screen with something on it, or one never cleared, is left as it is.
TEST_F(RendererTest, AnEndOnAnEmptiedScreenLeavesTheTerminalsOwnColours) {
  VtermOptions light;
  light.default_colours = VtermOptions::DefaultColours{{0x10, 0x10, 0x10}, {0xF8, 0xF8, 0xF0}};
  struct Case {
    const char* what;
    bool clear;
    const char* report;  // written on row 22 after the clear
    bool blank_end;
  };
  const Case cases[] = {
      {"the exit key's clear", true, "", true},
      {"a failure report", true, "Error 53  at pgm-ctr: 624 ", false},
      {"no clear since the start", false, "", false},
  };
  for (const Case& c : cases) {
    for (ColourMode mode : kModes) {
      const std::string at = std::string(c.what) + " " + ModeName(mode);
      screen_.OpenScreen(80, {5, 5});
      VtermScreen vt(30, 100, light);
      vt.Feed("\x1b[3;3Hshell text");
      Renderer renderer(mode, 30, 100);
      renderer.Adopt(screen_);
      if (c.clear) {
        FillEverything();
        vt.Feed(RenderOnce(renderer));
        screen_.SetAttribute(0x01);
        screen_.ClearScreen();
      }
      Put(22, 1, ' ', 0x07);
      screen_.PutText(c.report);
      vt.Feed(RenderOnce(renderer));
      std::string end;
      EXPECT_EQ(renderer.AppendBlankEnd(screen_, end), c.blank_end) << at;
      if (!c.blank_end) {
        EXPECT_EQ(end, "") << at;
        continue;
      }
      vt.Feed(end + renderer.GiveBackBytes());
      for (int row = 1; row <= 30; ++row) {
        for (int column = 1; column <= 100; ++column) {
          const VtCell got = vt.Cell(row, column);
          ASSERT_TRUE(got.code_point == U' ' && got.bg.is_default && got.fg.is_default)
              << at << " (" << row << "," << column << ") bg " << got.bg.Packed();
        }
      }
      EXPECT_EQ(CursorOf(vt), (ScreenPos{1, 1})) << at;
    }
  }
}

TEST_F(RendererTest, InvalidateRepaintsAfterSomeoneElseWrote) {
  FillEverything();
  VtermScreen vt(30, 90);
  Renderer renderer(ColourMode::Ansi16, 30, 90);
  screen_.SetAttribute(0x07);
  vt.Feed(RenderOnce(renderer));
  // A shell prompt after a stop, in modes the program does not use.
  vt.Feed("\x1b[0m\x1b[?7h\x1b[7;4m\x1b[2J\x1b[5;5H[1]+  Stopped\r\n$ fg\r\n");
  renderer.Invalidate();
  const std::string repaint = RenderOnce(renderer);
  vt.Feed(repaint);
  EXPECT_TRUE(ShowsModel(vt, screen_, 30, 90, ColourMode::Ansi16));
  EXPECT_NE(repaint.find("\x1b[?7l"), std::string::npos) << "autowrap is set off again";
  EXPECT_FALSE(vt.CursorVisible());
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(vt.Cell(row, 1).reverse, false) << row;
  }
}

TEST_F(RendererTest, CursorShownOnlyWhileTheModelSaysSo) {
  VtermScreen vt(25, 80);
  Renderer renderer(ColourMode::TrueColour, 25, 80);
  std::string out;
  renderer.AppendStart(out);
  vt.Feed(out);
  EXPECT_FALSE(vt.CursorVisible());
  screen_.MoveCursor(20, 15);
  screen_.SetCursorVisible(true);
  vt.Feed(RenderOnce(renderer));
  EXPECT_TRUE(vt.CursorVisible());
  EXPECT_EQ(CursorOf(vt), (ScreenPos{20, 15}));
  // A repaint across rows hides it while it draws and shows it at the end.
  FillEverything();
  screen_.MoveCursor(20, 15);
  const std::string repaint = RenderOnce(renderer);
  EXPECT_EQ(repaint.rfind("\x1b[?25l", 0), 0u);
  vt.Feed(repaint);
  EXPECT_TRUE(vt.CursorVisible());
  EXPECT_EQ(CursorOf(vt), (ScreenPos{20, 15}));
  screen_.SetCursorVisible(false);
  vt.Feed(RenderOnce(renderer));
  EXPECT_FALSE(vt.CursorVisible());
  // On a terminal too small for the cursor's cell it stays hidden.
  VtermScreen small(10, 40);
  Renderer clipped(ColourMode::TrueColour, 10, 40);
  screen_.SetCursorVisible(true);
  small.Feed(RenderOnce(clipped));
  EXPECT_FALSE(small.CursorVisible());
}

// Random edits rendered one after the other into the same terminal: after
// every render the terminal shows the model. Covers the cursor movement
// choices, the erase runs and the pen tracking together.
TEST_F(RendererTest, RandomEditsStayInStep) {
  struct Setup {
    ColourMode mode;
    EraseMode erase;
    int rows, columns, width;
  };
  const Setup setups[] = {
      {ColourMode::TrueColour, EraseMode::BackgroundColour, 25, 80, 80},
      {ColourMode::Ansi16, EraseMode::BackgroundColour, 30, 100, 80},
      {ColourMode::LinuxConsole, EraseMode::BackgroundColour, 24, 80, 80},
      {ColourMode::TrueColour, EraseMode::WriteBlanks, 28, 90, 80},
      {ColourMode::Ansi16, EraseMode::BackgroundColour, 25, 80, 40},
  };
  for (const Setup& s : setups) {
    std::mt19937 random(12345);
    screen_.OpenScreen(s.width, {1, 1});
    screen_.SetAttribute(0x07);
    screen_.ClearScreen();
    VtermScreen vt(s.rows, s.columns);
    Renderer renderer(s.mode, s.rows, s.columns, s.erase);
    std::string all;
    renderer.AppendStart(all);
    vt.Feed(all);
    for (int step = 0; step < 300; ++step) {
      const auto attr = static_cast<TextAttribute>(random() % 4 == 0 ? random() % 256 : 0x17);
      const int row = 1 + static_cast<int>(random() % 24);
      const int column = 1 + static_cast<int>(random() % static_cast<unsigned>(s.width));
      switch (random() % 6) {
        case 0:  // a run of blanks, as the entry's erase or a cleared field makes
          screen_.MoveCursor(static_cast<std::int16_t>(row), static_cast<std::int16_t>(column));
          screen_.SetAttribute(attr);
          screen_.PutText(std::string(random() % 50, ' '));
          break;
        case 1:
          if (random() % 8 == 0) {
            screen_.SetAttribute(attr);
            screen_.ClearScreen();
          }
          break;
        case 2: screen_.SetCursorVisible(random() % 2 == 0); break;
        default: {
          std::string text;
          for (auto n = random() % 12; n > 0; --n) {
            const auto b = static_cast<char>(random() % 256);
            text += (b == 13 || b == 29) ? 'x' : b;
          }
          screen_.MoveCursor(static_cast<std::int16_t>(row), static_cast<std::int16_t>(column));
          screen_.SetAttribute(attr);
          screen_.PutText(text);
        }
      }
      std::string out;
      renderer.Render(screen_, out);
      all += out;
      vt.Feed(out);
      ASSERT_TRUE(ShowsModel(vt, screen_, s.rows, s.columns, s.mode, &renderer.Rows())) << "step " << step;
      const ScreenState& st = screen_.State();
      const int cursor_row = renderer.Rows().TerminalRow(st.cursor.row);
      ASSERT_NE(cursor_row, 0) << "the cursor's row is not shown, step " << step;
      const bool visible = st.cursor_visible && st.cursor.column <= s.columns;
      ASSERT_EQ(vt.CursorVisible(), visible) << "step " << step;
      if (visible) {
        ASSERT_EQ(CursorOf(vt), (ScreenPos{cursor_row, st.cursor.column})) << "step " << step;
      }
    }
    EXPECT_TRUE(OutsideIsBlack(vt, screen_, s.rows, s.columns, s.mode));
    EXPECT_TRUE(NoRedundantSgr(all)) << ModeName(s.mode);
    EXPECT_EQ(vt.ScrolledLines(), 0);
    if (s.erase == EraseMode::WriteBlanks) {
      EXPECT_EQ(all.find("\x1b[2J"), std::string::npos);
      EXPECT_EQ(all.find("\x1b[K"), std::string::npos);
      for (std::size_t i = all.find("\x1b["); i != std::string::npos; i = all.find("\x1b[", i + 1)) {
        std::size_t j = i + 2;
        while (j < all.size() && ((all[j] >= '0' && all[j] <= '9') || all[j] == ';' || all[j] == '?')) {
          ++j;
        }
        ASSERT_LT(j, all.size());
        EXPECT_NE(all[j], 'X') << "ECH in WriteBlanks mode";
      }
    }
  }
}

// Where erases do not fill in the background colour (GNU screen), the
// blanks around the screen cost what the screen costs, whatever the size:
// they are written out near it and erased beyond, so a repaint of a huge
// terminal is still small and still shows the model with black around it.
TEST_F(RendererTest, BlanksWrittenAroundTheScreenCostWhatTheScreenCosts) {
  struct Case {
    int rows, columns;
    bool shown;  // small enough to check in the emulator
  };
  const Case cases[] = {{28, 90, true}, {60, 200, true}, {2000, 2000, false}, {65535, 65535, false}};
  screen_.SetAttribute(0x17);
  screen_.ClearScreen();
  FillEverything();
  Renderer at_screen_size(ColourMode::TrueColour, 25, 80, EraseMode::WriteBlanks);
  const std::size_t screen_cost = RenderOnce(at_screen_size).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    Renderer renderer(ColourMode::TrueColour, c.rows, c.columns, EraseMode::WriteBlanks);
    const std::string out = RenderOnce(renderer);
    EXPECT_LT(out.size(), 2 * screen_cost);
    if (!c.shown) continue;
    VtermScreen vt(c.rows, c.columns);
    vt.Feed(out);
    EXPECT_TRUE(ShowsModel(vt, screen_, c.rows, c.columns, ColourMode::TrueColour));
    EXPECT_TRUE(OutsideIsBlack(vt, screen_, c.rows, c.columns, ColourMode::TrueColour));
  }
}

TEST(RendererStart, StartAndGiveBackBytes) {
  Renderer xterm(ColourMode::TrueColour, 25, 80);
  std::string start;
  xterm.AppendStart(start);
  EXPECT_EQ(start, "\x1b[?25l\x1b[?7l");
  EXPECT_EQ(xterm.GiveBackBytes(), "\x1b[0m\x1b[?7h\x1b[?25h");

  Renderer console(ColourMode::LinuxConsole, 25, 80);
  start.clear();
  console.AppendStart(start);
  EXPECT_EQ(start, "\x1b[?25l\x1b[?7l" + LinuxConsolePaletteBytes());
  EXPECT_EQ(console.GiveBackBytes(), "\x1b[0m\x1b]R\x1b[?7h\x1b[?25h");
  // ANSI 1 is red, PC 4: AA0000; ANSI 6 is cyan, PC 3; ANSI 11 yellow, PC 14.
  const std::string palette = LinuxConsolePaletteBytes();
  EXPECT_NE(palette.find("\x1b]P1aa0000"), std::string::npos);
  EXPECT_NE(palette.find("\x1b]P600aaaa"), std::string::npos);
  EXPECT_NE(palette.find("\x1b]Pbffff55"), std::string::npos);
  EXPECT_EQ(palette.size(), 16u * 10u);
}

}  // namespace
}  // namespace mkd
