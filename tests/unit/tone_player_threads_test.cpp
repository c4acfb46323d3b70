// The tone player across threads: the program thread blocked in Beep or
// WaitForTones while the player's boundaries pass, and the real clock's
// thread. Run under ThreadSanitizer too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manual_tone_clock.h"
#include "recording_speaker.h"
#include "sound/tone_player.h"

namespace mkd {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAre;

constexpr double kBeepHz = 1193182.0 / 1492.0;

class TonePlayerThreadsTest : public ::testing::Test {
 protected:
  ToneClock::TimePoint At(std::int64_t ticks) const { return start_ + TicksToDuration(ticks); }

  ManualToneClock clock_;
  const ToneClock::TimePoint start_ = clock_.Now();
  RecordingSpeaker speaker_{clock_};
  TonePlayer player_{speaker_, clock_};
};

TEST_F(TonePlayerThreadsTest, AFullQueueMakesBeepWaitUntilTheSoundingToneEnds) {
  for (int i = 0; i < 1 + kMaxWaitingTones; ++i) {
    player_.Beep();
  }
  std::atomic<bool> returned{false};
  ToneClock::TimePoint returned_at{};
  std::thread program([&] {
    player_.Beep();
    returned_at = clock_.Now();
    returned = true;
  });
  clock_.AwaitBlockedWaiters(1);
  clock_.AdvanceTo(At(144) - nanoseconds(1));
  EXPECT_EQ(clock_.BlockedWaiters(), 1);
  EXPECT_FALSE(returned);
  clock_.AdvanceTo(At(144));  // the first tone ends: one place frees up
  program.join();
  EXPECT_EQ(returned_at, At(144));
  clock_.AdvanceTo(At(100'000));
  EXPECT_THAT(speaker_.Switches(), ElementsAre(SpeakerSwitch{true, kBeepHz, start_},
                                               SpeakerSwitch{false, 0, At(34 * std::int64_t{kBeepTicks})}));
}

TEST_F(TonePlayerThreadsTest, WaitForTonesReturnsOnlyAfterTheLastBoundary) {
  player_.Beep();
  player_.Play({600, 10, 20});
  std::atomic<bool> returned{false};
  bool speaker_on_at_return = true;
  std::thread program([&] {
    player_.WaitForTones();
    speaker_on_at_return = speaker_.On();
    returned = true;
  });
  clock_.AwaitBlockedWaiters(1);
  clock_.AdvanceTo(At(144 + 10));  // the speaker is off, but the silence still runs
  EXPECT_FALSE(speaker_.On());
  EXPECT_EQ(clock_.BlockedWaiters(), 1);
  EXPECT_FALSE(returned);
  clock_.AdvanceTo(At(144 + 30));
  program.join();
  EXPECT_FALSE(speaker_on_at_return);
  EXPECT_FALSE(player_.Sounding());
}

TEST_F(TonePlayerThreadsTest, StopNowReleasesABeepWaitingForRoom) {
  for (int i = 0; i < 1 + kMaxWaitingTones; ++i) {
    player_.Beep();
  }
  std::thread program([&] { player_.Beep(); });
  clock_.AwaitBlockedWaiters(1);
  player_.StopNow();
  program.join();
  // The waiting beep is appended to the emptied queue and starts a new run.
  EXPECT_TRUE(player_.Sounding());
  clock_.AdvanceTo(At(100'000));
  EXPECT_THAT(speaker_.Switches(), ElementsAre(SpeakerSwitch{true, kBeepHz, start_}, SpeakerSwitch{false, 0, start_},
                                               SpeakerSwitch{true, kBeepHz, start_}, SpeakerSwitch{false, 0, At(144)}));
}

// The terminal hung up: the waiting beep returns without being queued, and
// no tone sounds again, not even one played later.
TEST_F(TonePlayerThreadsTest, MuteReleasesABeepWaitingForRoomAndDropsEveryLaterTone) {
  for (int i = 0; i < 1 + kMaxWaitingTones; ++i) {
    player_.Beep();
  }
  std::thread program([&] { player_.Beep(); });
  clock_.AwaitBlockedWaiters(1);
  player_.Mute();
  program.join();
  EXPECT_FALSE(player_.Sounding());
  player_.Beep();
  EXPECT_FALSE(player_.TryPlay(BeepTone()));
  player_.WaitForTones();  // returns at once
  clock_.AdvanceTo(At(100'000));
  EXPECT_THAT(speaker_.Switches(), ElementsAre(SpeakerSwitch{true, kBeepHz, start_}, SpeakerSwitch{false, 0, start_}));
}

// The real clock: its thread wakes at the boundaries and the program thread
// waits for it. Only lower bounds on time are checked; an alarm never goes off
// before its deadline, however slow the machine.
TEST(TonePlayerRealClock, TwoBeepsEndNoEarlierThan288TicksAfterTheyStart) {
  SteadyToneClock times;
  RecordingSpeaker speaker(times);
  TonePlayer player(speaker);
  player.Beep();
  player.Beep();
  player.WaitForTones();
  EXPECT_FALSE(player.Sounding());
  const auto switches = speaker.Switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_TRUE(switches[0].on);
  EXPECT_FALSE(switches[1].on);
  EXPECT_GE(switches[1].at - switches[0].at, TicksToDuration(288));
}

TEST(TonePlayerRealClock, DestroyingThePlayerMidToneSilencesItAndJoins) {
  SteadyToneClock times;
  RecordingSpeaker speaker(times);
  {
    TonePlayer player(speaker);
    player.Beep();
    EXPECT_TRUE(speaker.On());
  }
  EXPECT_FALSE(speaker.On());
  EXPECT_EQ(speaker.Switches().size(), 2u);
}

// The real clock's thread has a signal stack of its own: a stack overflow
// there still runs the crash handler, which gives the terminal back.
TEST(SteadyToneClockTest, ItsThreadHasASignalStack) {
  SteadyToneClock clock;
  std::mutex mutex;
  std::condition_variable fired;
  bool done = false;
  bool has_stack = false;
  ASSERT_TRUE(clock.SetAlarm(clock.Now(), [&] {
    stack_t found{};
    const bool set = sigaltstack(nullptr, &found) == 0 && (found.ss_flags & SS_DISABLE) == 0 && found.ss_size > 0;
    const std::lock_guard lock(mutex);
    has_stack = set;
    done = true;
    fired.notify_all();
  }));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(fired.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_TRUE(has_stack);
}

}  // namespace
}  // namespace mkd
