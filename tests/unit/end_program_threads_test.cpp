// The orderly end waits for the tone that is still sounding: the program
// thread ends while the player's clock is driven by the test.
#include <gtest/gtest.h>

#include <thread>

#include "console.h"
#include "manual_tone_clock.h"
#include "null_display.h"
#include "recording_speaker.h"
#include "throwing_exit.h"
#include "tone_player.h"

namespace mkd {
namespace {

TEST(EndProgramTest, KeyLineOffLeavesRow25AndTheEndWaitsForTheTone) {
  ManualToneClock clock;
  RecordingSpeaker speaker(clock);
  TonePlayer tones(speaker, clock);
  NullDisplay display;
  ThrowingExit exit;
  Console console({display, tones, exit});
  console.OpenScreen(80, {1, 1});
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
  const auto switches = speaker.Switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1].at - switches[0].at, TicksToDuration(kBeepTicks));
}

}  // namespace
}  // namespace mkd
