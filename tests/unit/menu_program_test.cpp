// The menu program against the console model: the painted screen cell by
// cell, the selection loop and the exit key, with keys recorded up front.
#include "menu_program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "menu_picture.h"
#include "model_console.h"
#include "services/display.h"
#include "throwing_exit.h"

namespace mkd {
namespace {

constexpr std::uint8_t kF2 = 0x3C;

// Runs a test's script when the program is about to wait.
struct ScriptedDisplay final : Display {
  void Flush(const TextScreen&) override {
    if (on_flush) on_flush();
  }
  void Invalidate() override {}
  void Restore(const TextScreen&) override {}
  std::function<void()> on_flush;
};

class MenuTest : public ::testing::Test {
 protected:
  void Type(TextView text) { TypeKeys(console_.Keys(), text); }
  void PressF2(Modifiers mods = Modifiers::None) {
    KeyPress k;
    k.make_code = kF2;
    k.key_code = kF2;
    k.modifiers = mods;
    console_.Keys().Record(k);
  }

  // Runs the whole program on the recorded keys; the end of the input ends it.
  void RunToEnd(int expected_status = Console::kExitOk) {
    console_.Keys().InputEnded();
    try {
      menu_.Run();
    } catch (const ProgramEnded& e) {
      EXPECT_EQ(e.status, expected_status);
      return;
    }
    ADD_FAILURE() << "the program returned";
  }

  std::string Row(int row, int from, int to) const { return RowText(console_.Screen(), row, from, to); }
  const Cell& At(int r, int c) const { return console_.Screen().At(r, c); }

  BasicModelConsole<SilentTones, ScriptedDisplay> model_{ModelConsoleOptions{.cursor = {5, 5}}};
  Console& console_ = model_.console;
  ScriptedDisplay& display_ = model_.display;
  MenuProgram menu_{console_};
};

TEST(SessionLineTest, ComposedFromTheTable) {
  EXPECT_EQ(SessionLine(SessionTable[0]), "\xB3   1    \xB3  Overview of the Story         \xB3  14 screens  \xB3");
  EXPECT_EQ(SessionLine(SessionTable[5]), "\xB3   6    \xB3  The Four Towers               \xB3   9 screens  \xB3");
  for (const Session& s : SessionTable) EXPECT_EQ(SessionLine(s).size(), 58u) << s.number;
  EXPECT_EQ(SessionLine({1, std::string_view("123456789012345678901234567890"), 99, "X"}).substr(10, 33),
            "  123456789012345678901234567890\xB3");
}

// Every one of the 2000 cells after painting.
TEST_F(MenuTest, PaintedScreenCellByCell) {
  menu_.MenuScreen();
  const e2e::ScreenModel expect = e2e::MenuScreenPicture();
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      ASSERT_EQ(At(r, c).glyph, expect.At(r, c).glyph) << "row " << r << " col " << c;
      ASSERT_EQ(At(r, c).attribute, expect.At(r, c).attribute) << "row " << r << " col " << c;
    }
  }
  EXPECT_EQ(console_.Screen().State().cursor, (ScreenPos{24, 1}));
  EXPECT_EQ(console_.Screen().State().attribute, 0x71);
  EXPECT_FALSE(console_.Screen().State().key_line_shown);
}

TEST_F(MenuTest, ExitKeySetUpShowsTheKeyLine) {
  menu_.MenuScreen();
  menu_.SetUpExitKey();
  EXPECT_EQ(Row(25, 9, 13), "2EXIT");
  EXPECT_EQ(At(25, 10).attribute, 0x70);
  EXPECT_EQ(At(25, 9).attribute, 0x07);
  EXPECT_EQ(At(25, 80), (Cell{' ', 0x17}));
  EXPECT_EQ(console_.Keys().StateOf(2), TrapState::On);
}

// A check point follows every step of the painting and of the exit key's
// set-up: a trap that presses its own key again from its handler runs once at
// each check point, with the cursor where that step left it. The menu screen
// is 8 steps before the grid, 2 for each of its 12 rows and 10 after it; the
// set-up is 5.
TEST_F(MenuTest, ACheckPointFollowsEveryStepOfThePaintingAndTheSetUp) {
  constexpr std::int16_t kProbeKey = 5;
  const std::uint8_t probe_make = *MakeCodeOfKey(kProbeKey);
  std::vector<ScreenPos> cursor_at_check_points;
  const auto press_probe = [&] {
    KeyPress k;
    k.make_code = probe_make;
    k.key_code = probe_make;
    console_.Keys().Record(k);
  };
  console_.ArmKeyTrap(kProbeKey, [&] {
    cursor_at_check_points.push_back(console_.Screen().State().cursor);
    press_probe();
  });
  console_.EnableKeyTrap(kProbeKey);
  press_probe();

  menu_.MenuScreen();
  ASSERT_EQ(cursor_at_check_points.size(), 8U + 2U * 12U + 10U);
  EXPECT_EQ(cursor_at_check_points[2], (ScreenPos{2, 30})) << "after the banner's cursor move";
  EXPECT_EQ(cursor_at_check_points[3], (ScreenPos{3, 1})) << "after the banner and its new line";
  EXPECT_EQ(cursor_at_check_points.back(), (ScreenPos{24, 1})) << "after the prompt bar";
  menu_.SetUpExitKey();
  EXPECT_EQ(cursor_at_check_points.size(), 8U + 2U * 12U + 10U + 5U);
}

// What each typed line leads to: the hand-off is seen through the report of
// a missing module (no loader), whose position names the session's step.
TEST_F(MenuTest, SelectionTable) {
  struct Case {
    std::string typed;
    std::string outcome;  // row 22 after the end, or "" for a rejection then the end of input
  };
  // clang-format off
  const Case cases[] = {
      {"3", "Error 53  at pgm-ctr: 624 "},
      {"8", "Error 53  at pgm-ctr: 814 "},
      {"1", "Error 53  at pgm-ctr: 548 "},
      {" 3", "Error 53  at pgm-ctr: 624 "},
      {"3,7", "Error 53  at pgm-ctr: 624 "},
      {"\"3\"", "Error 53  at pgm-ctr: 624 "},
      {"3 ", ""},
      {"03", ""},
      {"", ""},
      {"0", ""},
      {"9", ""},
      {"1234", ""},
      // Rejections repeat for ever; the next valid entry still hands off.
      {"0\r12345\r\r3", "Error 53  at pgm-ctr: 624 "},
  };
  // clang-format on
  for (const Case& c : cases) {
    ModelConsole model;
    Console& con = model.console;
    MenuProgram m(con);
    TypeKeys(con.Keys(), c.typed + "\r");
    con.Keys().InputEnded();
    int status = -1;
    try {
      m.Run();
    } catch (const ProgramEnded& end) {
      status = end.status;
    }
    // A failure report ends with 1, the input's end after a rejection with 0.
    EXPECT_EQ(status, c.outcome.empty() ? Console::kExitOk : Console::kExitFailureReported)
        << "typed [" << c.typed << "]";
    const std::string row22 = RowText(con.Screen(), 22, 1, 26);
    if (!c.outcome.empty()) {
      EXPECT_EQ(row22, c.outcome) << "typed [" << c.typed << "]";
      EXPECT_EQ(con.Screen().At(22, 1).attribute, 0x07);
      EXPECT_EQ(con.Screen().State().cursor, (ScreenPos{22, 27}));
      EXPECT_EQ(con.Screen().At(25, 1), (Cell{' ', 0x07})) << "row 25 blank on black";
    } else {
      // Rejected: the four blanks at row 20, columns 14-17, black background.
      for (int col = 14; col <= 17; ++col) {
        EXPECT_EQ(con.Screen().At(20, col), (Cell{' ', 0x01})) << "typed [" << c.typed << "] col " << col;
      }
      EXPECT_EQ(con.Screen().At(20, 13), (Cell{' ', 0x07})) << "nothing else repaired";
      EXPECT_EQ(row22.substr(0, 5), "     ");
    }
  }
}

TEST_F(MenuTest, RejectRepairsNothingElse) {
  Type("1234\r");
  RunToEnd();
  EXPECT_EQ(At(20, 18), (Cell{'4', 0x0F})) << "the 4 stays visible";
  EXPECT_EQ(At(20, 19).glyph, 0xBA);
}

TEST_F(MenuTest, LongEntryRunsOverTheBoxAndRows) {
  Type(std::string(300, 'x') + "\r");
  RunToEnd();
  // 255 characters from (20, 15): 66, 80, 80 and 29 cells.
  EXPECT_EQ(At(20, 80).glyph, 'x');
  EXPECT_EQ(At(23, 29).glyph, 'x');
  EXPECT_EQ(At(23, 30), (Cell{'N', 0x71})) << "the prompt goes on after the entry";
  EXPECT_EQ(At(20, 19), (Cell{'x', 0x0F})) << "the box edge is written over";
  EXPECT_EQ(At(2, 30).glyph, 'M') << "nothing scrolled";
}

TEST_F(MenuTest, F2DuringTheEntryEndsAfterEnterEvenOnAValidNumber) {
  // The console flushes the display when the read is about to wait for a
  // key: the moment the user presses F2 and then Enter.
  display_.on_flush = [this] {
    display_.on_flush = nullptr;
    PressF2(Modifiers::Ctrl);
    Type("\r");
    console_.Keys().InputEnded();
  };
  Type("3");
  try {
    menu_.Run();
  } catch (const ProgramEnded&) {
  }
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      ASSERT_EQ(At(r, c).glyph, ' ') << r << "," << c;
      ASSERT_EQ(At(r, c).attribute & 0x70, 0) << "black background " << r << "," << c;
    }
  }
  EXPECT_EQ(console_.Screen().State().cursor, (ScreenPos{1, 1}));
  EXPECT_EQ(menu_.Entry(), "3") << "the entry was taken, and the exit came before any matching";
}

TEST_F(MenuTest, F2BeforeTheTrapTypesTheExitLabel) {
  PressF2();
  Type("\r");
  RunToEnd();
  // The entry "EXIT" was typed, rejected and blanked in columns 14-17; its
  // last letter stays at column 18.
  EXPECT_EQ(At(20, 18), (Cell{'T', 0x0F}));
  EXPECT_EQ(At(20, 15), (Cell{' ', 0x01}));
}

TEST_F(MenuTest, EditingKeys) {
  KeyPress left;
  left.key_code = 0x4B;
  left.make_code = 0x4B;
  KeyPress f5;
  f5.key_code = 0x3F;
  f5.make_code = 0x3F;
  Type("12");
  console_.Keys().Record(left);    // deletes the 2
  console_.Keys().Record(f5);      // empty soft key: ignored
  Type("\x03\x1a\x13\x11\x1c\t");  // Ctrl-C, Ctrl-Z, Ctrl-S, Ctrl-Q, Ctrl-\, Tab: ignored
  Type("\x08\x08");                // Backspace twice: the second on an empty line does nothing
  Type("9\x1b\x1b");               // Esc erases; Esc on an empty line does nothing
  Type("3\r");
  RunToEnd(Console::kExitFailureReported);
  EXPECT_EQ(At(22, 1).glyph, 'E') << "the 3 was handed off";
  EXPECT_EQ(Row(22, 1, 26), "Error 53  at pgm-ctr: 624 ");
}

}  // namespace
}  // namespace mkd

namespace mkd {
namespace {

// The sample modules show their session's title and length from their own
// texts; those must say what the menu's table says.
TEST(SampleSessionsTest, TextsAgreeWithTheSessionTable) {
  for (const Session& s : SessionTable) {
    const std::string path = std::string(MKD_SOURCE_DIR) + "/sessions/texts/MKD" + std::to_string(s.number) + ".txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string number, title, screens;
    std::getline(in, number);
    std::getline(in, title);
    std::getline(in, screens);
    EXPECT_EQ(number, std::to_string(s.number)) << path;
    EXPECT_EQ(title, s.title) << path;
    EXPECT_EQ(screens, std::to_string(s.screens)) << path;
    EXPECT_EQ(s.module_file, "MKD" + std::to_string(s.number) + ".SMD");
  }
}

}  // namespace
}  // namespace mkd
