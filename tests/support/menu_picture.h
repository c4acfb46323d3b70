// The menu's painted 80 x 25 screen as it should look, cell by cell: the
// code page 437 byte and the PC attribute of every cell, built from the menu's
// layout (banner, heading, session grid, entry box, prompt bar, key line).
// One picture for every test that looks at the menu: the model console's
// cells in the unit tests, the libvterm scenarios, the compatibility suite
// against other terminals and the browser test. The session grid's rows come
// from the menu's own session table.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "session_table.h"

namespace mkd::e2e {

inline constexpr int kMenuRows = 25;
inline constexpr int kMenuCols = 80;
inline constexpr int kEntryRow = 20;
inline constexpr int kEntryCol = 15;

// TextAttribute values the menu uses.
inline constexpr std::uint8_t kGreyOnBlue = 0x17;
inline constexpr std::uint8_t kYellowOnBlue = 0x1E;
inline constexpr std::uint8_t kGreyOnBlack = 0x07;
inline constexpr std::uint8_t kBlueOnGrey = 0x71;
inline constexpr std::uint8_t kWhiteOnBlack = 0x0F;
inline constexpr std::uint8_t kBlueOnBlack = 0x01;
inline constexpr std::uint8_t kBlackOnGrey = 0x70;

struct ExpectedCell {
  std::uint8_t glyph = ' ';
  std::uint8_t attribute = kGreyOnBlue;
};

class ScreenModel {
 public:
  explicit ScreenModel(int cols = kMenuCols) : cols_(cols) {
    for (auto& row : cells_) row.fill(ExpectedCell{});
  }
  int Cols() const { return cols_; }
  void Put(int row, int col, std::string_view bytes, std::uint8_t attribute) {
    for (char c : bytes) {
      cells_.at(row - 1).at(col - 1) = {static_cast<std::uint8_t>(c), attribute};
      ++col;
    }
  }
  void Fill(int row, int col, int count, std::uint8_t glyph, std::uint8_t attribute) {
    Put(row, col, std::string(count, static_cast<char>(glyph)), attribute);
  }
  const ExpectedCell& At(int row, int col) const { return cells_.at(row - 1).at(col - 1); }

 private:
  int cols_;
  std::array<std::array<ExpectedCell, kMenuCols>, kMenuRows> cells_{};
};

inline std::string Repeat(int count, char c) { return std::string(count, c); }

// The twelve grid lines of rows 6 to 17, 58 bytes each.
inline std::vector<std::string> GridLines() {
  const auto edge = [](char left, char cross, char right) {
    return left + Repeat(8, '\xC4') + cross + Repeat(32, '\xC4') + cross + Repeat(14, '\xC4') + right;
  };
  std::vector<std::string> lines;
  lines.push_back(edge('\xDA', '\xC2', '\xBF'));
  lines.push_back("\xB3Session \xB3" + Repeat(12, ' ') + "Title" + Repeat(15, ' ') + "\xB3    Length    \xB3");
  lines.push_back(edge('\xC3', '\xC5', '\xB4'));
  for (const Session& s : SessionTable) {
    std::string title(s.title);
    title.resize(30, ' ');
    char count[3];
    std::snprintf(count, sizeof count, "%2d", s.screens);
    lines.push_back("\xB3   " + std::to_string(s.number) + "    \xB3  " + title + "\xB3  " + count + " screens  \xB3");
  }
  lines.push_back(edge('\xC0', '\xC1', '\xD9'));
  return lines;
}

inline const std::string kBanner = "MALKORIDAN  TUTORIAL";
inline const std::string kHeading = "S E S S I O N    M E N U";
inline const std::string kPrompt = " Enter the Session Number of your choice, then press  ENTER . ";

// The key line as the menu shows it at `width`, drawn in light grey on black
// with key 2 labelled "EXIT"; the last column is never written.
inline void PutKeyLine(ScreenModel& m, int width) {
  for (int key = 1; 8 * (key - 1) < width - 1 && key <= 10; ++key) {
    const int digit_col = 8 * key - 7;
    if (key > 1) m.Put(25, digit_col - 1, " ", kGreyOnBlack);
    m.Put(25, digit_col, std::string(1, static_cast<char>('0' + key % 10)), kGreyOnBlack);
    if (key == 2) {
      m.Put(25, digit_col + 1, "EXIT", kBlackOnGrey);
      m.Put(25, digit_col + 5, "  ", kGreyOnBlack);
    } else {
      m.Put(25, digit_col + 1, "      ", kGreyOnBlack);
    }
  }
}

// The menu's screen as its painting leaves it, before the key line is shown.
inline ScreenModel MenuScreenPicture() {
  ScreenModel m;
  m.Put(2, 30, kBanner, kGreyOnBlue);
  m.Put(4, 28, kHeading, kYellowOnBlue);
  const std::vector<std::string> grid = GridLines();
  for (int i = 0; i < 12; ++i) m.Put(6 + i, 11, grid[static_cast<std::size_t>(i)], kGreyOnBlack);
  m.Put(19, 11, "\xC9" + Repeat(7, '\xCD') + "\xBB", kGreyOnBlack);
  m.Put(20, 11, "\xBA       \xBA", kGreyOnBlack);
  m.Put(21, 11, "\xC8" + Repeat(7, '\xCD') + "\xBC", kGreyOnBlack);
  m.Put(23, 11, kPrompt, kBlueOnGrey);
  return m;
}

// The menu as it waits for a choice: its screen and the key line.
inline ScreenModel PaintedMenu() {
  ScreenModel m = MenuScreenPicture();
  PutKeyLine(m, kMenuCols);
  return m;
}

inline void PutEntry(ScreenModel& m, std::string_view typed) { m.Put(kEntryRow, kEntryCol, typed, kWhiteOnBlack); }

}  // namespace mkd::e2e
