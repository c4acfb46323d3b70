// The tone player's timing, driven by a manual clock: every switch of the
// speaker is checked at its exact nanosecond.
#include "sound/tone_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "manual_tone_clock.h"
#include "recording_speaker.h"

namespace mkd {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kBeepHz = 1193182.0 / 1492.0;

class TonePlayerTest : public ::testing::Test {
 protected:
  ToneClock::TimePoint At(std::int64_t ticks) const { return start_ + TicksToDuration(ticks); }
  SpeakerSwitch On(double pitch_hz, std::int64_t ticks) const { return {true, pitch_hz, At(ticks)}; }
  SpeakerSwitch Off(std::int64_t ticks) const { return {false, 0, At(ticks)}; }
  void RunOut() { clock_.AdvanceTo(At(1'000'000)); }

  ManualToneClock clock_;
  const ToneClock::TimePoint start_ = clock_.Now();
  RecordingSpeaker speaker_{clock_};
  TonePlayer player_{speaker_, clock_};
};

TEST(ToneTiming, BeepIsThePcTimersBeep) {
  const Tone beep = BeepTone();
  EXPECT_DOUBLE_EQ(beep.pitch_hz, kBeepHz);
  EXPECT_EQ(beep.duration_ticks, 144);
  EXPECT_EQ(beep.silence_ticks, 0);
}

TEST(ToneTiming, TicksConvertExactlyWithoutDrift) {
  // floor(ticks * 2048 * 1e9 / 1193182) ns, worked out by hand.
  EXPECT_EQ(TicksToDuration(0), nanoseconds(0));
  EXPECT_EQ(TicksToDuration(144), nanoseconds(247'164'305));
  EXPECT_EQ(TicksToDuration(288), nanoseconds(494'328'610));
  EXPECT_EQ(TicksToDuration(kPitInputHz), std::chrono::seconds(2048));
  // Ten hours of ticks: a per-tick rounded step would be off by milliseconds.
  EXPECT_EQ(TicksToDuration(20'974'000), nanoseconds(36'000'167'619'022));
}

TEST_F(TonePlayerTest, BeepSoundsAtOnceAndReturns) {
  player_.Beep();
  EXPECT_TRUE(player_.Sounding());
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0)));
  EXPECT_EQ(clock_.AlarmDeadline(), At(144));
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(144)));
  EXPECT_FALSE(player_.Sounding());
}

TEST_F(TonePlayerTest, TwoBeepsSoundAsOneToneOf288Ticks) {
  player_.Beep();
  player_.Beep();
  clock_.AdvanceTo(At(287));
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0)));
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(288)));
  EXPECT_EQ(At(288) - start_, nanoseconds(494'328'610));
  // One wake-up per tone boundary, none per tick and none once silent.
  EXPECT_EQ(clock_.AlarmsFired(), 2);
  EXPECT_EQ(clock_.AlarmDeadline(), std::nullopt);
}

TEST_F(TonePlayerTest, ABeepQueuedLateFollowsWithNoGap) {
  player_.Beep();
  clock_.AdvanceTo(At(100));
  player_.Beep();  // starts at the first one's end, not now
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(288)));
}

// A new run counts its ticks from its own start.
TEST_F(TonePlayerTest, ABeepAfterThePlayerStoppedStartsANewRun) {
  player_.Beep();
  clock_.AdvanceTo(At(200));
  player_.Beep();
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(144), SpeakerSwitch{true, kBeepHz, At(200)},
                                               SpeakerSwitch{false, 0, At(200) + TicksToDuration(144)}));
}

struct TickSwitch {
  bool on;
  double pitch_hz;
  int ticks;
};

struct SequenceCase {
  const char* name;
  std::vector<Tone> tones;
  std::vector<TickSwitch> expected;
  int stops_at_ticks;
};

TEST(TonePlayerSequences, SwitchExactlyAtTheirBoundaries) {
  auto on = [](double hz, int ticks) { return TickSwitch{true, hz, ticks}; };
  auto off = [](int ticks) { return TickSwitch{false, 0, ticks}; };
  const std::vector<SequenceCase> cases = {
      {"silence after a tone", {{800, 10, 5}, {800, 10, 0}}, {on(800, 0), off(10), on(800, 15), off(25)}, 25},
      {"pitch change without a gap", {{800, 10, 0}, {400, 10, 0}}, {on(800, 0), on(400, 10), off(20)}, 20},
      {"trailing silence keeps the player running", {{800, 10, 30}}, {on(800, 0), off(10)}, 40},
      {"pitch zero is silence", {{0, 10, 0}, {600, 5, 0}}, {on(600, 10), off(15)}, 15},
      {"zero-tick tone is skipped", {{800, 0, 0}, {600, 5, 0}}, {on(600, 0), off(5)}, 5},
      {"negative counts are zero", {{800, -4, -9}, {600, 5, 0}}, {on(600, 0), off(5)}, 5},
      {"silence then the same pitch again",
       {{500, 3, 0}, {0, 2, 0}, {500, 3, 0}},
       {on(500, 0), off(3), on(500, 5), off(8)},
       8},
  };
  for (const SequenceCase& c : cases) {
    ManualToneClock clock;
    const auto t0 = clock.Now();
    RecordingSpeaker speaker(clock);
    TonePlayer player(speaker, clock);
    for (const Tone& t : c.tones) {
      player.Play(t);
    }
    clock.AdvanceTo(t0 + TicksToDuration(c.stops_at_ticks) - nanoseconds(1));
    EXPECT_TRUE(player.Sounding()) << c.name;
    clock.AdvanceTo(t0 + TicksToDuration(c.stops_at_ticks));
    EXPECT_FALSE(player.Sounding()) << c.name;
    std::vector<SpeakerSwitch> expected;
    for (const TickSwitch& s : c.expected) {
      expected.push_back({s.on, s.pitch_hz, t0 + TicksToDuration(s.ticks)});
    }
    EXPECT_THAT(speaker.Switches(), ElementsAreArray(expected)) << c.name;
    EXPECT_EQ(clock.AlarmDeadline(), std::nullopt) << c.name;
  }
}

TEST_F(TonePlayerTest, ALongSilenceIsSleptThroughInOneWait) {
  player_.Play({800, 10, 100'000});
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(800, 0), Off(10)));
  EXPECT_EQ(clock_.AlarmsFired(), 2);  // end of the tone, end of the silence
}

TEST_F(TonePlayerTest, AZeroLengthToneNeverStartsThePlayer) {
  player_.Play({800, 0, 0});
  EXPECT_FALSE(player_.Sounding());
  EXPECT_TRUE(speaker_.Switches().empty());
  EXPECT_EQ(clock_.AlarmDeadline(), std::nullopt);
}

TEST_F(TonePlayerTest, ThirtyThreeBeepsFitWithoutWaiting) {
  // One sounding and 32 waiting: none of these may block.
  for (int i = 0; i < 1 + kMaxWaitingTones; ++i) {
    player_.Beep();
  }
  EXPECT_EQ(clock_.BlockedWaiters(), 0);
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(33 * std::int64_t{kBeepTicks})));
}

TEST_F(TonePlayerTest, WaitForTonesWhenIdleReturnsAtOnce) {
  player_.WaitForTones();
  player_.Beep();
  RunOut();
  player_.WaitForTones();
  EXPECT_FALSE(speaker_.On());
}

TEST_F(TonePlayerTest, StopNowSilencesAtOnceAndEmptiesTheQueue) {
  for (int i = 0; i < 5; ++i) {
    player_.Beep();
  }
  clock_.AdvanceTo(At(200));
  player_.StopNow();
  EXPECT_FALSE(player_.Sounding());
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(200)));
  EXPECT_EQ(clock_.AlarmDeadline(), std::nullopt);
  RunOut();
  EXPECT_EQ(speaker_.Switches().size(), 2u);
  player_.WaitForTones();  // nothing left to wait for
}

TEST_F(TonePlayerTest, StopNowDuringASilenceSwitchesNothing) {
  player_.Play({800, 10, 100});
  clock_.AdvanceTo(At(50));
  player_.StopNow();
  EXPECT_FALSE(player_.Sounding());
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(800, 0), Off(10)));
}

TEST_F(TonePlayerTest, ThePlayerWorksAgainAfterStopNow) {
  player_.Beep();
  player_.StopNow();
  clock_.AdvanceTo(At(10));
  player_.Beep();
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(0), SpeakerSwitch{true, kBeepHz, At(10)},
                                               SpeakerSwitch{false, 0, At(10) + TicksToDuration(144)}));
}

// A stop (SIGTSTP) silences the kernel's tone behind the player's back; on
// resume the player switches the speaker on again for the rest of the tone,
// and a resume while nothing sounds switches nothing.
TEST_F(TonePlayerTest, AResumeSwitchesTheSpeakerToWhatShouldSound) {
  player_.Resumed();
  EXPECT_TRUE(speaker_.Switches().empty());
  player_.Beep();
  player_.Beep();
  clock_.AdvanceTo(At(50));
  player_.Resumed();
  clock_.AdvanceTo(At(200));
  player_.Resumed();
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), On(kBeepHz, 50), On(kBeepHz, 200), Off(288)));
}

// A continue without a stop (SIGCONT alone) can come after a tone's end
// and before its alarm: the speaker the stop did not silence is still on,
// and the resume itself must switch it off. Cases: the last tone over, one
// of two over (the second goes on unbroken), the silence after a tone.
TEST_F(TonePlayerTest, AResumeAfterATonesEndBeforeItsAlarmSwitchesTheSpeakerOff) {
  struct Case {
    const char* what;
    std::vector<Tone> tones;
    std::int64_t resumed_at;
    std::vector<SpeakerSwitch> switches;
  };
  const Tone beep = BeepTone();
  const Tone with_silence{kBeepHz, 144, 100};
  const std::vector<Case> cases = {
      {"the only tone ended", {beep}, 150, {On(kBeepHz, 0), Off(150)}},
      {"the first of two ended", {beep, beep}, 150, {On(kBeepHz, 0), On(kBeepHz, 150), Off(288)}},
      {"in the silence after it", {with_silence}, 200, {On(kBeepHz, 0), Off(200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualToneClock clock(start_);
    RecordingSpeaker speaker(clock);
    TonePlayer player(speaker, clock);
    for (const Tone& tone : c.tones) player.Play(tone);
    clock.AdvanceLate(At(c.resumed_at));
    player.Resumed();
    clock.AdvanceTo(At(1'000'000));
    EXPECT_FALSE(player.Sounding());
    EXPECT_EQ(speaker.Switches(), c.switches);
  }
}

// A clock that cannot run alarms (its thread cannot be started) ends each
// tone where it begins: the speaker is switched on and off at once (a bell
// rings once), the queue does not fill, nothing waits, and the next beep
// tries the clock again.
TEST_F(TonePlayerTest, WithoutAClockEachToneEndsAtItsStart) {
  clock_.RefuseAlarms(true);
  player_.Beep();
  player_.Beep();
  EXPECT_FALSE(player_.Sounding());
  player_.WaitForTones();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(0), On(kBeepHz, 0), Off(0)));
  clock_.RefuseAlarms(false);
  player_.Beep();
  RunOut();
  EXPECT_THAT(speaker_.Switches(),
              ElementsAre(On(kBeepHz, 0), Off(0), On(kBeepHz, 0), Off(0), On(kBeepHz, 0), Off(144)));
}

// TryPlay never waits: with 32 tones waiting it queues nothing.
TEST_F(TonePlayerTest, TryPlayRefusesAFullQueueInsteadOfWaiting) {
  for (int i = 0; i <= kMaxWaitingTones; ++i) player_.Beep();
  EXPECT_FALSE(player_.TryPlay(BeepTone()));
  clock_.AdvanceTo(At(144));
  EXPECT_TRUE(player_.TryPlay(BeepTone()));
  RunOut();
  EXPECT_THAT(speaker_.Switches(), ElementsAre(On(kBeepHz, 0), Off(std::int64_t{144} * (kMaxWaitingTones + 2))));
}

// The real clock's thread cannot be started (a process limit of one, as
// an unprivileged user: root is above the limit): the first beep neither
// throws nor aborts, and the program goes on. In a child, whose identity
// and limit die with it.
TEST(TonePlayerLimits, ABeepWithoutRoomForTheClocksThreadGoesOn) {
  constexpr int kCannotDropRoot = 90;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 0;
    try {
      SilentSpeaker speaker;
      TonePlayer player(speaker);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(kCannotDropRoot);
      const rlimit one{1, 1};
      if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(91);
      player.Beep();
      // Sounding on would mean the thread started after all: no test.
      status = player.Sounding() ? 93 : 0;
      player.WaitForTones();
    } catch (...) {
      status = 94;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotDropRoot) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TonePlayerLifetime, DestroyingThePlayerSilencesTheSpeaker) {
  ManualToneClock clock;
  RecordingSpeaker speaker(clock);
  {
    TonePlayer player(speaker, clock);
    player.Beep();
    player.Beep();
    clock.Advance(TicksToDuration(7));
  }
  EXPECT_FALSE(speaker.On());
  EXPECT_EQ(speaker.Switches().back().at, speaker.Switches().front().at + TicksToDuration(7));
  EXPECT_EQ(clock.AlarmDeadline(), std::nullopt);
}

}  // namespace
}  // namespace mkd
