// The program thread's waits for the tone player: the orderly end waits for
// the tone that is still sounding, and a beep on a full queue waits for
// room, each while the player's clock is driven by the test.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model_console.h"
#include "services/console.h"
#include "sound/tone_player.h"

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

// What row 1 held at each flush.
class RowOneDisplay final : public Display {
 public:
  void Flush(const TextScreen& screen) override {
    const std::lock_guard lock(mutex);
    shown.push_back(RowText(screen, 1, 1, 3));
  }
  void Invalidate() override {}
  void Restore(const TextScreen& /*screen*/) override {}
  std::vector<std::string> Shown() const {
    const std::lock_guard lock(mutex);
    return shown;
  }
  mutable std::mutex mutex;
  std::vector<std::string> shown;
};

// A beep that must wait for room in the tone queue shows what was drawn
// before it first: the terminal is not left on an old frame for the wait.
TEST(EndProgramTest, ABeepThatWaitsForRoomFlushesTheScreenFirst) {
  BasicModelConsole<RecordedTones, RowOneDisplay> model;
  Console& console = model.console;
  for (int i = 0; i <= kMaxWaitingTones; ++i) console.Beep();
  EXPECT_TRUE(model.display.Shown().empty()) << "beeps with room do not flush";
  console.PutText("9");
  std::thread beeper([&] { console.Beep(); });
  model.clock.AwaitBlockedWaiters(1);
  EXPECT_EQ(model.display.Shown(), std::vector<std::string>{"9  "});
  model.clock.Advance(TicksToDuration(kBeepTicks));
  beeper.join();
}

}  // namespace
}  // namespace mkd
