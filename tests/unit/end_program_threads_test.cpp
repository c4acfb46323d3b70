// The orderly end waits for the tone that is still sounding: the program
// thread ends while the player's clock is driven by the test.
#include <gtest/gtest.h>

#include <thread>

#include "console.h"
#include "model_console.h"
#include "tone_player.h"

namespace mkd {
namespace {

TEST(EndProgramTest, KeyLineOffLeavesRow25AndTheEndWaitsForTheTone) {
  RecordedModelConsole model;
  ManualToneClock& clock = model.clock;
  const NullDisplay& display = model.display;
  Console& console = model.console;
  console.MoveCursor(25, 1);
  console.PutText("keep");
  console.Beep();
  std::thread ender([&] {
    try {
      console.EndProgram();
    } catch (const ProgramEnded&) {
    }
  });
  clock.AwaitBlockedWaiters(1);
  EXPECT_EQ(display.restores, 0) << "still waiting for the tone";
  clock.Advance(std::chrono::milliseconds(250));
  ender.join();
  EXPECT_EQ(display.restores, 1);
  EXPECT_EQ(console.Screen().At(25, 1).glyph, 'k');
  const auto switches = model.speaker.Switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1].at - switches[0].at, TicksToDuration(kBeepTicks));
}

}  // namespace
}  // namespace mkd
