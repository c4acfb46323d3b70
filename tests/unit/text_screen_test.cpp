// The text screen model, cell by cell on a real 25 x 80 (and 25 x 40) grid.
#include "core/text_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mkd {
namespace {

// Thrown by the failure callbacks below, so a refused operation unwinds to the test at the point
// of failure and carries its error code out.
struct Failed {
  int code;
};

class TextScreenTest : public ::testing::Test {
 protected:
  // Each test starts from an 80-column screen with the cursor at (1, 1). Because the callback
  // throws, no statement after the failure point in the screen's own code runs, so the state
  // checked afterwards is what the operation had done up to then.
  TextScreenTest() : screen_([](int code) { throw Failed{code}; }) { screen_.OpenScreen(80, {1, 1}); }

  // The code the operation failed with, or nullopt when it did not fail.
  template <typename F>
  std::optional<int> FailureOf(F&& op) {
    // Only Failed is turned into a result; any other exception passes through and makes the test
    // fail.
    try {
      op();
    } catch (const Failed& f) {
      return f.code;
    }
    return std::nullopt;
  }

  // Both columns are 1-based and inclusive, so (25, 10, 13) yields four characters. Attributes are
  // left out and need a check of their own.
  std::string RowText(int row, int from, int to) const {
    std::string s;
    for (int c = from; c <= to; ++c) s += static_cast<char>(screen_.At(row, c).glyph);
    return s;
  }

  TextScreen screen_;
};

// The attribute holds the foreground in bits 0-3, the background in bits 4-6 and blinking in bit
// 7. All cases run on one screen, so their order matters: {14, {}} gives 0x1E only because the
// case before it left background 1. For {31, {}} the foreground is 31 & 15 = 15 with blinking,
// over the kept background 1: 0x80 + 0x10 + 0x0F = 0x9F.
TEST_F(TextScreenTest, SetColourFollowsTheAttributeRules) {
  struct Case {
    int fg;
    std::optional<int> bg;
    int expect;
  };
  // From the start attribute 7, in sequence: the menu's own calls, then the
  // blink and high-background forms.
  // clang-format off
  const Case cases[] = {
      {7, 1, 0x17}, {14, {}, 0x1E}, {7, 0, 0x07}, {1, 7, 0x71}, {15, 0, 0x0F}, {1, 0, 0x01},
      {20, 9, 0x94},  // red (20 & 15 = 4), blinking, background 9 & 7 = blue
      {3, {}, 0x13},  // a foreground below 16 switches blinking off, background stays
      {31, {}, 0x9F}, {0, 15, 0x70},
  };
  // clang-format on
  for (const Case& c : cases) {
    if (c.bg) {
      screen_.SetColour(static_cast<std::int16_t>(c.fg), static_cast<std::int16_t>(*c.bg));
    } else {
      // The one-argument call must not be replaced by one with a default background, since keeping
      // the old background is what these cases check.
      screen_.SetColour(static_cast<std::int16_t>(c.fg));
    }
    EXPECT_EQ(screen_.State().attribute, c.expect) << "fg=" << c.fg << " bg=" << c.bg.value_or(-1);
  }
}

TEST_F(TextScreenTest, BadColoursFailWithError5AndChangeNothing) {
  screen_.SetColour(7, 1);
  EXPECT_EQ(FailureOf([&] { screen_.SetColour(32); }), 5);
  EXPECT_EQ(FailureOf([&] { screen_.SetColour(-1); }), 5);
  EXPECT_EQ(FailureOf([&] { screen_.SetColour(-1, 0); }), 5);
  EXPECT_EQ(screen_.State().attribute, 0x17);
  EXPECT_EQ(FailureOf([&] { screen_.SetColour(7, 16); }), 5);
  EXPECT_EQ(FailureOf([&] { screen_.SetColour(7, -1); }), 5);
  // The mask drops the foreground and blink bits, so after a bad background only the background is
  // pinned down: 0x17 & 0x70 = 0x10.
  EXPECT_EQ(screen_.State().attribute & 0x70, 0x10) << "the background stays";
}

TEST_F(TextScreenTest, MoveCursorValidPositions) {
  struct Case {
    int row, column;
    bool key_line;
    bool valid;
  };
  // clang-format off
  const Case cases[] = {
      {1, 1, false, true},   {25, 1, false, true},  {25, 80, false, true}, {24, 80, true, true},
      {25, 1, true, false},  {0, 5, false, false},  {26, 1, false, false}, {1, 0, false, false},
      {1, 81, false, false}, {-1, 1, false, false}, {1, -80, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A fresh screen for each case puts the cursor at (3, 3), a place no case moves to, so a
    // refused move can be told from one that took effect.
    TextScreen s([](int code) { throw Failed{code}; });
    s.OpenScreen(80, {3, 3});
    // Showing the key line takes row 25 away from the cursor: (25, 1) is valid without it and
    // refused with it, while (24, 80) stays valid.
    if (c.key_line) s.ShowSoftKeys();
    bool failed = false;
    try {
      s.MoveCursor(static_cast<std::int16_t>(c.row), static_cast<std::int16_t>(c.column));
    } catch (const Failed& f) {
      EXPECT_EQ(f.code, 5);
      failed = true;
    }
    EXPECT_EQ(!failed, c.valid) << "row=" << c.row << " col=" << c.column << " keyline=" << c.key_line;
    const ScreenPos expect = c.valid ? ScreenPos{c.row, c.column} : ScreenPos{3, 3};
    EXPECT_EQ(s.State().cursor, expect) << "row=" << c.row << " col=" << c.column;
  }
}

TEST_F(TextScreenTest, LineBreakByRow) {
  screen_.SetColour(7, 1);
  screen_.ClearScreen();
  screen_.MoveCursor(1, 1);
  screen_.PutText("top");
  screen_.MoveCursor(25, 1);
  screen_.PutText("bottom");

  screen_.MoveCursor(23, 5);
  screen_.NewLine();
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{24, 1}));
  EXPECT_EQ(RowText(1, 1, 3), "top") << "row 23 -> 24 scrolls nothing";

  // A new background before the scroll tells the freshly blanked row (0x47) from cells cleared
  // earlier in 0x17.
  screen_.SetColour(7, 4);
  screen_.NewLine();  // on row 24: scroll
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{24, 1}));
  EXPECT_EQ(RowText(1, 1, 3), "   ");
  EXPECT_EQ(screen_.At(24, 1).attribute, 0x47) << "row 24 is blanked in the current attribute";
  EXPECT_EQ(RowText(25, 1, 6), "bottom") << "row 25 never scrolls";

  screen_.MoveCursor(25, 7);
  screen_.NewLine();  // on row 25 (key line off): to row 24 with a scroll
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{24, 1}));
  EXPECT_EQ(RowText(25, 1, 6), "bottom");
}

TEST_F(TextScreenTest, ScrollWithKeyLineShownKeepsRow25) {
  screen_.SetColour(7, 0);
  screen_.AssignSoftKey(2, "EXIT");
  screen_.ShowSoftKeys();
  screen_.MoveCursor(2, 1);
  screen_.PutText("second");
  screen_.MoveCursor(24, 1);
  screen_.NewLine();
  EXPECT_EQ(RowText(1, 1, 6), "second");
  EXPECT_EQ(RowText(25, 10, 13), "EXIT");
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{24, 1}));
}

// The glyph is stored first, then the cursor wraps past column 80 of row 24 and scrolls the window
// in the same call. So 'z' ends up in row 23 and the marker 'x' moves from row 2 to row 1.
TEST_F(TextScreenTest, LastCellOfTheWindowScrollsAtOnce) {
  screen_.MoveCursor(2, 1);
  screen_.PutText("x");
  screen_.MoveCursor(24, 80);
  screen_.PutText("z");
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{24, 1}));
  EXPECT_EQ(screen_.At(23, 80).glyph, 'z');
  EXPECT_EQ(screen_.At(1, 1).glyph, 'x');
}

// Text fits when column - 1 + length is at most the width. At column 71, 70 + 10 = 80 fits; at
// column 72, 71 + 10 = 81 does not, and the whole text moves to the next row.
TEST_F(TextScreenTest, WriteTextFitRule) {
  // Ends exactly in column 80: no break first, cursor to the next row.
  screen_.MoveCursor(3, 71);
  screen_.WriteText("0123456789");
  EXPECT_EQ(RowText(3, 71, 80), "0123456789");
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{4, 1}));
  screen_.NewLine();
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{5, 1})) << "that row stays empty";

  // One byte too long for the row: a line break first.
  screen_.MoveCursor(6, 72);
  screen_.WriteText("0123456789");
  EXPECT_EQ(screen_.At(6, 72).glyph, ' ');
  EXPECT_EQ(RowText(7, 1, 10), "0123456789");

  // 81 bytes at column 1: break first, the 81st lands in column 1 of the row after.
  screen_.MoveCursor(10, 1);
  screen_.WriteText(std::string(80, 'a') + "b");
  EXPECT_EQ(screen_.At(10, 1).glyph, ' ');
  EXPECT_EQ(screen_.At(11, 80).glyph, 'a');
  EXPECT_EQ(screen_.At(12, 1).glyph, 'b');
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{12, 2}));

  const ScreenPos before = screen_.State().cursor;
  // Empty text must neither break the line nor move the cursor.
  screen_.WriteText("");
  EXPECT_EQ(screen_.State().cursor, before);
}

TEST_F(TextScreenTest, PutTextControlBytes) {
  // 13 breaks the line and is not stored; 29 steps left without storing.
  screen_.MoveCursor(5, 10);
  screen_.PutText("ab\rc");
  EXPECT_EQ(RowText(5, 10, 12), "ab ");
  EXPECT_EQ(screen_.At(6, 1).glyph, 'c');

  // The erase triple at (21, 1) after an entry that wrapped from row 20.
  screen_.MoveCursor(20, 80);
  screen_.PutText("q");
  ASSERT_EQ(screen_.State().cursor, (ScreenPos{21, 1}));
  // The first 29 steps back over the row edge from (21, 1) to (20, 80), the blank overwrites 'q'
  // and wraps to (21, 1) again, and the second 29 returns to (20, 80).
  screen_.PutText("\x1d \x1d");
  EXPECT_EQ(screen_.At(20, 80).glyph, ' ');
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{20, 80}));

  screen_.MoveCursor(1, 1);
  // At the top left corner there is no cell to step back to, so the cursor stays.
  screen_.PutText("\x1d");
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{1, 1}));

  // Bytes 128-255 are glyphs like any other.
  screen_.MoveCursor(8, 1);
  screen_.PutText("\xDA\xFF\x80");
  EXPECT_EQ(screen_.At(8, 1).glyph, 0xDA);
  EXPECT_EQ(screen_.At(8, 2).glyph, 0xFF);
  EXPECT_EQ(screen_.At(8, 3).glyph, 0x80);
}

TEST_F(TextScreenTest, ClearScreenAndBottomRow) {
  screen_.SetColour(7, 1);
  screen_.ClearScreen();
  for (int r = 1; r <= 25; ++r) {
    // ASSERT stops at the first wrong cell; EXPECT could report up to 25 * 80 = 2000 failures.
    for (int c = 1; c <= 80; ++c) ASSERT_EQ(screen_.At(r, c), (Cell{' ', 0x17})) << r << "," << c;
  }
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{1, 1}));

  screen_.SetColour(7, 0);
  screen_.ShowSoftKeys();
  EXPECT_EQ(screen_.At(25, 80), (Cell{' ', 0x17})) << "the key line never writes column 80";
  // Kept as a copy, so the comparison after the next ClearScreen is against the cell as it was
  // drawn.
  const Cell digit1 = screen_.At(25, 1);
  screen_.SetColour(15, 4);
  screen_.ClearScreen();
  EXPECT_EQ(screen_.At(24, 80), (Cell{' ', 0x4F}));
  EXPECT_EQ(screen_.At(25, 1), digit1) << "a shown key line stays";

  screen_.MoveCursor(7, 9);
  // Unlike ClearScreen, this blanks row 25 even while the key line is shown, column 80 included,
  // and leaves the cursor alone.
  screen_.ClearBottomRow();
  EXPECT_EQ(screen_.At(25, 1), (Cell{' ', 0x4F}));
  EXPECT_EQ(screen_.At(25, 80), (Cell{' ', 0x4F}));
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{7, 9}));
}

// Each key takes eight columns: its digit in column 8k + 1 for k from 0, then its label from 8k +
// 2. Key 2 (k = 1) therefore has its digit in column 9 and "EXIT" in columns 10-13. Only the
// label's own characters get the swapped attribute, 0x07 becoming 0x70.
TEST_F(TextScreenTest, SoftKeyLineAsTheMenuShowsIt) {
  screen_.SetColour(7, 1);
  screen_.ClearScreen();
  screen_.MoveCursor(12, 34);
  screen_.SetColour(7, 0);
  screen_.AssignSoftKey(2, "EXIT");
  screen_.ShowSoftKeys();
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{12, 34})) << "drawing puts the cursor back";
  EXPECT_TRUE(screen_.State().key_line_shown);
  for (int c = 1; c <= 79; ++c) {
    const Cell cell = screen_.At(25, c);
    const bool label = c >= 10 && c <= 13;
    EXPECT_EQ(cell.attribute, label ? 0x70 : 0x07) << "col " << c;
    char expect = ' ';
    if (label) {
      expect = "EXIT"[c - 10];
    } else if (c == 1) {
      expect = '1';
    } else if (c % 8 == 1) {
      // Column 9 gives 9 / 8 + 1 = 2; column 73 gives 10, which the remainder turns into '0' for
      // the tenth key.
      expect = static_cast<char>('0' + ((c / 8) + 1) % 10);
    }
    EXPECT_EQ(cell.glyph, static_cast<std::uint8_t>(expect)) << "col " << c;
  }
  EXPECT_EQ(screen_.At(25, 73).glyph, '0');
  // Column 80 still has the attribute from ClearScreen, which ran before the colour changed to
  // 0x07.
  EXPECT_EQ(screen_.At(25, 80), (Cell{' ', 0x17}));
}

TEST_F(TextScreenTest, SoftKeyLabelsAreCutAndShownRaw) {
  screen_.SetColour(14, 1);
  screen_.AssignSoftKey(1, "ABCDEFGHIJKLMNOPQRST");  // 20 bytes: keeps 15, shows 6
  screen_.AssignSoftKey(3, "a\rb");
  // Keys 30 and 31 go to slots 10 and 11, after the slots of keys 1-10; they are stored but have
  // no place among the ten labels on the line.
  screen_.AssignSoftKey(30, "F11 text");
  screen_.AssignSoftKey(31, "F12");
  EXPECT_EQ(screen_.State().soft_key_texts[0].View(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(screen_.State().soft_key_texts[10].View(), "F11 text");
  EXPECT_EQ(screen_.State().soft_key_texts[11].View(), "F12");
  screen_.ShowSoftKeys();
  // The label fills columns 2-7; column 8 is the blank before the next key's digit.
  EXPECT_EQ(RowText(25, 2, 8), "ABCDEF ");
  EXPECT_EQ(screen_.At(25, 2).attribute, 0xE1) << "nibbles swapped: blue on brown, blinking";
  EXPECT_EQ(screen_.At(25, 1).attribute, 0x1E);
  EXPECT_EQ(screen_.At(25, 18).glyph, 'a');
  EXPECT_EQ(screen_.At(25, 19).glyph, 27) << "a carriage return shows as byte 27";
  EXPECT_EQ(screen_.At(25, 20).glyph, 'b');
  EXPECT_EQ(screen_.At(25, 21).attribute, 0x1E) << "padding blanks are in the normal attribute";

  // Assigning while shown redraws the line in the current attribute.
  screen_.SetColour(7, 0);
  screen_.AssignSoftKey(2, "X");
  EXPECT_EQ(screen_.At(25, 1).attribute, 0x07);
  EXPECT_EQ(screen_.At(25, 10), (Cell{'X', 0x70}));
}

TEST_F(TextScreenTest, AssignSoftKeyRefusesKeysWithoutASlot) {
  for (int key : {0, -1, 11, 12, 13, 14, 32, 1000}) {
    EXPECT_EQ(FailureOf([&] { screen_.AssignSoftKey(static_cast<std::int16_t>(key), "x"); }), 5) << "key " << key;
  }
  // 15-29 are key numbers without a label: accepted, nothing stored.
  for (int key : {15, 29}) {
    EXPECT_EQ(FailureOf([&] { screen_.AssignSoftKey(static_cast<std::int16_t>(key), "x"); }), std::nullopt) << key;
  }
  // This covers the refused keys as well: none of the calls above may have left a text behind.
  for (const SoftKeyText& t : screen_.State().soft_key_texts) EXPECT_EQ(t.length, 0);
}

TEST_F(TextScreenTest, NarrowScreen) {
  TextScreen narrow([](int code) { throw Failed{code}; });
  narrow.OpenScreen(40, {1, 1});
  EXPECT_EQ(narrow.Width(), 40);
  narrow.SetColour(7, 0);
  narrow.ShowSoftKeys();
  // The fifth key's digit stands in column 4 * 8 + 1 = 33, the last one that fits in 40 columns.
  EXPECT_EQ(narrow.At(25, 33).glyph, '5');
  EXPECT_EQ(narrow.At(25, 40).glyph, ' ');
  EXPECT_EQ(narrow.At(25, 40).attribute, 0x07) << "column 40 untouched (start blanks)";
  bool failed = false;
  try {
    // The column limit follows the opened width: 41 is refused here, though an 80-column screen
    // would take it.
    narrow.MoveCursor(1, 41);
  } catch (const Failed&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  narrow.MoveCursor(3, 35);
  narrow.WriteText("0123456");  // 34 + 7 > 40: break first
  EXPECT_EQ(narrow.At(4, 1).glyph, '0');
  narrow.MoveCursor(5, 40);
  narrow.PutText("e");
  EXPECT_EQ(narrow.State().cursor, (ScreenPos{6, 1}));
}

TEST_F(TextScreenTest, OpenScreenKeepsCellsAndTakesTheCursor) {
  screen_.MoveCursor(4, 4);
  screen_.PutText("kept");
  // Attribute 0x23 and the shown key line differ from the opening state, so the checks below prove
  // that reopening resets both while the cells survive.
  screen_.SetColour(3, 2);
  screen_.ShowSoftKeys();
  screen_.OpenScreen(80, {9, 17});
  EXPECT_EQ(RowText(4, 4, 7), "kept");
  EXPECT_EQ(screen_.State().attribute, 0x07);
  EXPECT_EQ(screen_.State().cursor, (ScreenPos{9, 17}));
  EXPECT_FALSE(screen_.State().key_line_shown);
  EXPECT_FALSE(screen_.State().cursor_visible);
}

}  // namespace
}  // namespace mkd
