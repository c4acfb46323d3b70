// The hand-off as a module finds it: the console's program-start reset, and
// what stays on the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model_console.h"
#include "modules/module_loader.h"
#include "scratch_dir.h"
#include "services/console.h"
#include "working_directory.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;

TEST(HandOffTest, TheModuleStartsWithTheResetAndTheScreenAsLeft) {
#if !defined(MKD_TEST_MODULE_SMD)
  GTEST_SKIP() << "the test modules are not built";
#else
  ModuleLoader loader;
  RecordedModelConsole model(&loader);
  Console& console = model.console;
  const RecordingSpeaker& speaker = model.speaker;
  const TonePlayer& tones = model.tones;

  // The menu's state at the hand-off: key line with EXIT, F2 trapped with a
  // press recorded after the last check point, a beep sounding, white on black.
  int handled = 0;
  console.SetColour(7, 0);
  console.ArmKeyTrap(2, [&handled] { ++handled; });
  console.EnableKeyTrap(2);
  console.AssignSoftKey(2, "EXIT");
  console.ShowSoftKeys();
  console.SetColour(15, 0);
  console.MoveCursor(21, 1);
  console.Beep();
  ASSERT_TRUE(tones.Sounding());
  KeyPress f2;
  f2.make_code = 0x3C;
  f2.key_code = 0x3C;
  console.Keys().Record(f2);
  TypeKeys(console.Keys(), "x\r");

  {
    const ScratchDir dir("mkd-handoff");
    fs::copy_file(MKD_TEST_MODULE_SMD, dir.Path() / "MKD3.SMD");
    const WorkingDirectory in_dir(dir.Path());
    EXPECT_EQ(EndStatusOf([&] { console.HandOffToModule("MKD3.SMD"); }), 0) << "the hand-off ends the program";
  }

  // The tone stopped at once: on and off at the same instant of the clock.
  const auto switches = speaker.Switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_TRUE(switches[0].on);
  EXPECT_FALSE(switches[1].on);
  EXPECT_EQ(switches[0].at, switches[1].at);
  EXPECT_FALSE(tones.Sounding());
  // No trap, the recorded press dropped, no handler run.
  EXPECT_EQ(console.Keys().StateOf(2), TrapState::Off);
  EXPECT_FALSE(console.Keys().PendingOf(2));
  EXPECT_EQ(handled, 0);
  // Soft keys empty and the key line counted as not shown, but its cells
  // stay on row 25: the module's end leaves row 25 alone.
  EXPECT_FALSE(console.Screen().State().key_line_shown);
  for (const SoftKeyText& t : console.Screen().State().soft_key_texts) EXPECT_EQ(t.length, 0);
  EXPECT_EQ(console.Screen().At(25, 10).glyph, 'E');
  EXPECT_EQ(console.Screen().At(25, 10).attribute, 0x70);
  // The module found the colour the menu left: its first write came after
  // its own SetColour, but the entry it read was typed on row 3 in 0x1F.
  EXPECT_EQ(console.Screen().At(3, 4).attribute, 0x1F);
#endif
}

TEST(HandOffTest, MissingModuleReportsAtTheStepPositionAndEndsInOrder) {
  ModuleLoader loader;
  ModelConsole model(&loader);
  Console& console = model.console;
  const NullDisplay& display = model.display;
  console.SetColour(7, 0);
  console.AssignSoftKey(2, "EXIT");
  console.ShowSoftKeys();
  console.SetColour(15, 0);
  console.MoveCursor(21, 1);
  console.SetStepPosition(624);
  {
    const ScratchDir dir("mkd-missing");
    const WorkingDirectory in_dir(dir.Path());
    EndStatusOf([&] { console.HandOffToModule("MKD3.SMD"); });
  }
  EXPECT_EQ(RowText(console.Screen(), 22, 1, 27), "Error 53  at pgm-ctr: 624  ");
  EXPECT_EQ(console.Screen().At(22, 1).attribute, 0x07);
  EXPECT_EQ(console.Screen().State().cursor, (ScreenPos{22, 27}));
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(console.Screen().At(25, c), (Cell{' ', 0x07})) << c;
  EXPECT_EQ(display.restores, 1);
}

// After the report and the give-back the console tells the plain words once,
// and the program ends with status 1.
TEST(HandOffTest, AFailedHandOffTellsItsWordsAfterTheGiveBack) {
  const ScratchDir dir("mkd-words");
  const std::string d = dir.Path().string();
  fs::create_directory(fs::path(d) / "MKD4.SMD");
  {
    std::FILE* f = std::fopen((d + "/MKD1.SMD").c_str(), "w");
    std::fputs("plain text\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string words;
  };
  const Case cases[] = {
      {"MKD3.SMD", "MKD3.SMD: no such file in " + d},
      {"MKD4.SMD", "MKD4.SMD: is a directory, not a module file"},
      {"MKD1.SMD", "MKD1.SMD: not a session module"},
      {"NOPE\\MKD3", "NOPE/MKD3.SMD: a directory on its path does not exist (looked up in " + d + ")"},
  };
  const WorkingDirectory in_dir(d);
  for (const Case& c : cases) {
    ModuleLoader loader;
    std::vector<std::string> told;
    int restores_before_words = -1;
    const NullDisplay* display = nullptr;
    ModelConsole model(ModelConsoleOptions{&loader, {21, 1}, [&](std::string_view words) {
                                             told.emplace_back(words);
                                             restores_before_words = display->restores;
                                           }});
    display = &model.display;
    EXPECT_EQ(EndStatusOf([&] { model.console.HandOffToModule(c.name); }), Console::kExitFailureReported) << c.name;
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0], c.words);
    EXPECT_EQ(restores_before_words, 1) << "told before the terminal was given back";
  }
}

// Every other end says nothing and ends with 0.
TEST(HandOffTest, TheExitKeysEndTellsNothing) {
  int told = 0;
  ModelConsole model(ModelConsoleOptions{nullptr, {1, 1}, [&](std::string_view) { ++told; }});
  EXPECT_EQ(EndStatusOf([&] { model.console.EndProgram(); }), Console::kExitOk);
  EXPECT_EQ(told, 0);
}

TEST(ErrorReportTest, NumbersAndCodesAsWritten) {
  struct Case {
    int code;
    int position;
    std::string text;
  };
  // clang-format off
  const Case cases[] = {
      {53, 548, "Error 53  at pgm-ctr: 548 "},
      {5, 0, "Error 5  at pgm-ctr: 0 "},
      {255, -7, "Error 255  at pgm-ctr:-7 "},
      {258, 814, "Error 258 "},
      {7, 700, "Error 7  at pgm-ctr: 700 "},
  };
  // clang-format on
  for (const Case& c : cases) {
    ModelConsole model(nullptr, {5, 9});
    Console& console = model.console;
    console.SetColour(14, 1);
    try {
      console.RunErrorReport(c.code, c.position);
    } catch (const ProgramEnded& e) {
      EXPECT_EQ(e.status, Console::kExitFailureReported) << c.code;
    }
    EXPECT_EQ(RowText(console.Screen(), 6, 1, static_cast<int>(c.text.size())), c.text) << c.code;
    EXPECT_EQ(console.Screen().At(6, 1).attribute, 0x07);
    EXPECT_EQ(console.Screen().State().cursor.column, static_cast<int>(c.text.size()) + 1);
  }
}

TEST(ErrorReportTest, AnIllegalCallReportsError5AndEnds) {
  ModelConsole model;
  Console& console = model.console;
  console.SetStepPosition(42);
  console.MoveCursor(3, 3);
  bool ended = false;
  try {
    console.SetColour(40);
  } catch (const ProgramEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(RowText(console.Screen(), 4, 1, 22), "Error 5  at pgm-ctr: 4");
}

}  // namespace
}  // namespace mkd
