// The mapping of the screen's 25 rows onto the terminal's: row for row on 25
// rows and more, the key line and a window of 23 text rows that follows the
// cursor on 24.
#include "core/row_mapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace mkd {
namespace {

// Screen rows shown on terminal rows 1 to ShownRows, as "2-25".
std::string Shown(const RowMapping& m) {
  std::string out;
  int run_start = 0;
  int previous = 0;
  const auto close_run = [&] {
    if (run_start == 0) return;
    if (!out.empty()) out += ',';
    out += std::to_string(run_start);
    if (previous != run_start) out += "-" + std::to_string(previous);
  };
  for (int t = 1; t <= m.ShownRows(); ++t) {
    const int row = m.ScreenRow(t);
    if (run_start == 0 || row != previous + 1) {
      close_run();
      run_start = row;
    }
    previous = row;
  }
  close_run();
  return out;
}

TEST(RowMappingTest, RowForRowOnTwentyFiveRowsAndMore) {
  for (int rows : {25, 26, 50}) {
    RowMapping m;
    m.SetTerminalRows(rows);
    for (int cursor_row : {1, 24, 25, 12}) {
      EXPECT_FALSE(m.Follow(cursor_row)) << rows;
      EXPECT_EQ(Shown(m), "1-25") << rows;
    }
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(m.TerminalRow(row), row) << rows;
  }
}

// The window moves only when the cursor leaves it, whatever the cursor did
// before: a sequence of cursor rows and the window after each.
TEST(RowMappingTest, TwentyFourRowsKeepTheKeyLineAndFollowTheCursor) {
  struct Step {
    int cursor_row;
    bool moves;
    const char* shown;
  };
  // clang-format off
  const Step steps[] = {
      {20, false, "2-25"},  // the menu: its blank first row is left out
      {25, false, "2-25"},  // the key line's row is always shown
      {1, true, "1-23,25"},    // a session's top row
      {1, false, "1-23,25"},
      {23, false, "1-23,25"},  // still inside: no shift at every line down
      {24, true, "2-25"},   // the bottom row, where a session scrolls
      {2, false, "2-25"},
      {24, false, "2-25"},
      {1, true, "1-23,25"},
  };
  // clang-format on
  RowMapping m;
  m.SetTerminalRows(24);
  EXPECT_EQ(Shown(m), "2-25");
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    EXPECT_EQ(m.Follow(step.cursor_row), step.moves) << "step " << n;
    EXPECT_EQ(Shown(m), step.shown) << "step " << n;
    EXPECT_EQ(m.ShownRows(), 24) << "step " << n;
    EXPECT_EQ(m.TerminalRow(25), 24) << "step " << n;
    EXPECT_NE(m.TerminalRow(step.cursor_row), 0) << "step " << n;
    // Both directions agree on every row shown.
    for (int t = 1; t <= 24; ++t) EXPECT_EQ(m.TerminalRow(m.ScreenRow(t)), t) << "step " << n;
  }
  // The one row left out is not shown anywhere.
  EXPECT_EQ(m.TerminalRow(24), 0);
}

TEST(RowMappingTest, ANewHeightStartsAfresh) {
  RowMapping m;
  m.SetTerminalRows(24);
  m.Follow(1);
  m.SetTerminalRows(30);
  EXPECT_EQ(Shown(m), "1-25");
  m.SetTerminalRows(24);
  EXPECT_EQ(Shown(m), "2-25");
  // Too few rows for the screen (the renderer shows its notice): row for
  // row as far as they go, and the cursor is not followed.
  m.SetTerminalRows(10);
  EXPECT_FALSE(m.Follow(1));
  EXPECT_EQ(Shown(m), "1-10");
  m.SetTerminalRows(0);
  EXPECT_EQ(m.ShownRows(), 0);
}

// What the manuals and the README say the program needs is what it needs:
// 80 columns by kMinTerminalRows; a claim of 25 rows is only that the whole
// screen shows.
TEST(MinimumTerminalSize, IsTheOneTheDocumentsState) {
  const std::regex claim(
      R"((at least 80 columns by|at least 80 x|shorter than) (\d+)( rows)?( shows (the whole screen|it whole))?)",
      std::regex::icase);
  int claims = 0;
  for (const char* name :
       {"man/malkoridan-menu.1", "man/malkoridan-tutorial.1", "man/smd-pack.1", "README.md", "docs/terminal.md"}) {
    const std::string path = std::string(MKD_SOURCE_DIR) + "/" + name;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text) c = c == '\n' ? ' ' : c;
    for (std::sregex_iterator m(text.begin(), text.end(), claim), end; m != end; ++m) {
      ++claims;
      const int rows = std::stoi((*m)[2].str());
      const bool whole_screen = (*m)[4].matched;
      EXPECT_EQ(rows, whole_screen ? kScreenRows : kMinTerminalRows) << name << ": \"" << m->str() << '"';
    }
  }
  EXPECT_GT(claims, 0);
}

}  // namespace
}  // namespace mkd
