// The speaker back-ends: square-wave synthesis without a device, the kernel
// back-ends against files and a pty, the automatic choice with fake probes,
// and ALSA for real through its "file" plugin (which needs no sound card).
#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manual_tone_clock.h"
#include "scratch_dir.h"
#include "sound/speaker_alsa.h"
#include "sound/speaker_kernel.h"
#include "sound/speaker_select.h"
#include "sound/speaker_square_wave.h"
#include "sound/tone_player.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr double kBeepHz = 1193182.0 / 1492.0;
constexpr std::int16_t kAmplitude = 6000;

// --- Helpers for reading a wave back ---

// Lengths of the runs of equal samples, in order.
struct SampleRun {
  std::int16_t value;
  int length;
};

std::vector<SampleRun> Runs(const std::vector<std::int16_t>& samples) {
  std::vector<SampleRun> runs;
  for (std::int16_t s : samples) {
    if (!runs.empty() && runs.back().value == s) {
      ++runs.back().length;
    } else {
      runs.push_back({s, 1});
    }
  }
  return runs;
}

std::vector<std::int16_t> Render(ToneRenderer& renderer, std::size_t frames) {
  std::vector<std::int16_t> out(frames, 12345);
  renderer.Render(out);
  return out;
}

// --- Square wave ---

TEST(SquareWave, PitchCountedByZeroCrossingsMatches) {
  struct Case {
    int rate_hz;
    double pitch_hz;
  };
  for (const Case c :
       {Case{48000, kBeepHz}, Case{48000, 440}, Case{44100, kBeepHz}, Case{44100, 37}, Case{48000, 5000}}) {
    SquareWave wave(c.rate_hz, kAmplitude);
    wave.Start(c.pitch_hz);
    std::vector<std::int16_t> second(static_cast<std::size_t>(c.rate_hz));
    wave.Render(second);
    int crossings = 0;
    for (std::size_t i = 1; i < second.size(); ++i) {
      crossings += (second[i] > 0) != (second[i - 1] > 0);
    }
    EXPECT_NEAR(crossings / 2.0, c.pitch_hz, 1.0) << "rate=" << c.rate_hz << " pitch=" << c.pitch_hz;
    // Every sample is one of the two levels, and every half-cycle is as long
    // as the pitch allows, give or take the one sample that rounding moves.
    const double half = c.rate_hz / (2 * c.pitch_hz);
    const std::vector<SampleRun> runs = Runs(second);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      EXPECT_TRUE(runs[i].value == kAmplitude || runs[i].value == -kAmplitude);
      EXPECT_GE(runs[i].length, static_cast<int>(half)) << "run " << i << " pitch=" << c.pitch_hz;
      EXPECT_LE(runs[i].length, static_cast<int>(half) + 1) << "run " << i << " pitch=" << c.pitch_hz;
    }
    EXPECT_EQ(runs.front().value, kAmplitude);  // starts on a half-cycle, high
  }
}

TEST(ToneRenderer, ABeepLastsItsSamplesAndEndsOnAFullHalfCycle) {
  // 144 ticks at 48 kHz: 0.247164305 s = 11863.9 samples.
  const std::int64_t off_frame = 11863;
  ToneRenderer renderer(48000, kAmplitude);
  renderer.ScheduleOn(100, kBeepHz);
  renderer.ScheduleOff(100 + off_frame);
  const std::vector<std::int16_t> out = Render(renderer, 20000);
  const std::vector<SampleRun> runs = Runs(out);
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs.front().value, 0);
  EXPECT_EQ(runs.front().length, 100);
  EXPECT_EQ(runs.back().value, 0);
  const int tone_samples = 20000 - 100 - runs.back().length;
  EXPECT_GE(tone_samples, off_frame);
  EXPECT_LE(tone_samples, off_frame + 31);  // the last half-cycle is finished, not cut
  EXPECT_THAT(runs[runs.size() - 2].length, ::testing::AnyOf(30, 31));
  EXPECT_TRUE(renderer.Quiet());
}

TEST(ToneRenderer, APitchChangeKeepsThePhaseWhereverItFalls) {
  // 800 Hz to 400 Hz at 48 kHz: half-cycles of 30 and 60 samples. A restart
  // of the phase at the switch would leave a run shorter than 30 or longer
  // than 60; a continuous phase blends the two.
  for (std::int64_t switch_frame = 1000; switch_frame < 1060; ++switch_frame) {
    ToneRenderer renderer(48000, kAmplitude);
    renderer.ScheduleOn(0, 800);
    renderer.ScheduleOn(switch_frame, 400);
    renderer.ScheduleOff(3000);
    const std::vector<SampleRun> runs = Runs(Render(renderer, 4000));
    ASSERT_GE(runs.size(), 2u);
    bool switched = false;
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      EXPECT_GE(runs[i].length, 30) << "switch at " << switch_frame << ", run " << i;
      EXPECT_LE(runs[i].length, 60) << "switch at " << switch_frame << ", run " << i;
      EXPECT_NE(runs[i].value, 0) << "switch at " << switch_frame << ", run " << i;
      // Past the blended one, every half-cycle is exactly 60 samples long.
      if (switched) {
        EXPECT_EQ(runs[i].length, 60) << "switch at " << switch_frame << ", run " << i;
      }
      if (runs[i].length > 30) {
        switched = true;
      }
    }
  }
}

TEST(ToneRenderer, AToneAfterSilenceStartsHighAtItsFrame) {
  ToneRenderer renderer(48000, kAmplitude);
  renderer.ScheduleOn(0, 800);
  renderer.ScheduleOff(45);  // mid-way through the second half-cycle
  renderer.ScheduleOn(500, 600);
  const std::vector<std::int16_t> out = Render(renderer, 600);
  const std::vector<SampleRun> runs = Runs(out);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_THAT(std::vector<int>({runs[0].length, runs[1].length}), ElementsAre(30, 30));
  EXPECT_EQ(runs[2].value, 0);
  EXPECT_EQ(out[500], kAmplitude);
  EXPECT_EQ(out[499], 0);
}

TEST(ToneRenderer, ASwitchInThePastTakesEffectAtTheNextFrame) {
  ToneRenderer renderer(48000, kAmplitude);
  Render(renderer, 100);
  renderer.ScheduleOn(10, 800);
  const std::vector<std::int16_t> out = Render(renderer, 10);
  EXPECT_EQ(out[0], kAmplitude);
  EXPECT_EQ(renderer.RenderedFrames(), 110);
}

// --- Kernel back-ends ---

TEST(ConsoleTone, DivisorIsThePcTimersCount) {
  EXPECT_EQ(ConsoleToneDivisor(kBeepHz), 1492);
  EXPECT_EQ(ConsoleToneDivisor(1000), 1193);
  EXPECT_EQ(ConsoleToneDivisor(1e7), 1);
  EXPECT_EQ(ConsoleToneDivisor(1), 65535);
  EXPECT_EQ(ConsoleToneDivisor(0), 65535);
}

TEST(ConsoleTone, IsNotOfferedOffAVirtualConsole) {
  std::string why_not;
  EXPECT_EQ(ProbeConsoleTone(-1, "/sys/class/input", &why_not), nullptr);
  EXPECT_EQ(why_not, "no terminal");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int pty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  EXPECT_EQ(ProbeConsoleTone(pty, "/sys/class/input", &why_not), nullptr);
  EXPECT_EQ(why_not, "not a Linux virtual console");
  EXPECT_EQ(ProbeConsoleTone(master), nullptr);
  close(pty);
  close(master);
}

// What the log says when the tone is not used: a console without a device
// to sound it is not taken for a terminal that is no console, nor for a
// refusal.
TEST(ConsoleTone, SaysWhyItIsNotUsed) {
  struct Case {
    int keyboard_type_error;
    int sound_error;
    bool has_device;
    std::string_view starts;
  };
  const Case cases[] = {
      {ENOTTY, 0, true, "not a Linux virtual console"},
      {EINVAL, 0, true, "not a Linux virtual console"},
      {EACCES, 0, true, "no access to the virtual console"},
      {ENODEV, 0, true, "the virtual console's device is not there"},
      {0, EPERM, true, "no access: the virtual console is not this process's controlling terminal"},
      {0, EACCES, true, "no access: "},
      {0, ENODEV, true, "no device to sound the tone"},
      {0, ENXIO, true, "no device to sound the tone"},
      {0, ENOENT, true, "no device to sound the tone"},
      {0, EIO, true, "the virtual console refused the tone: "},
      {0, 0, false, "no device to sound the tone: no input device takes tones or bells"},
      {0, 0, true, ""},
  };
  for (const Case& c : cases) {
    const std::string why = ConsoleToneWhyNot(c.keyboard_type_error, c.sound_error, c.has_device);
    EXPECT_TRUE(why.starts_with(c.starts) && (c.starts.empty() == why.empty()))
        << c.keyboard_type_error << " " << c.sound_error << " " << c.has_device << ": " << why;
  }
}

TEST(ConsoleTone, NeedsAnInputDeviceThatSoundsToneOrBell) {
  struct Case {
    const char* name;
    std::vector<const char*> snd_capabilities;  // one per input device
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no devices", {}, false},
      {"keyboard only", {"0"}, false},
      {"PC speaker (bell and tone)", {"0", "6"}, true},
      {"tone only", {"4"}, true},
      {"bell only", {"2"}, true},
      {"click only", {"1"}, false},
      {"unreadable bitmap", {"zz"}, false},
  };
  for (const Case& c : cases) {
    ScratchDir sys{"mkd-speaker"};
    int i = 0;
    for (const char* bits : c.snd_capabilities) {
      const fs::path dir = sys.Path() / ("input" + std::to_string(i++)) / "capabilities";
      fs::create_directories(dir);
      std::ofstream(dir / "snd") << bits << "\n";
    }
    EXPECT_EQ(HasToneInputDevice(sys.Path().string()), c.expected) << c.name;
  }
  EXPECT_TRUE(HasToneInputDevice("/nonexistent/sysfs"));  // cannot tell: trust the console
}

std::vector<input_event> ReadEvents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<input_event> events;
  input_event e{};
  while (in.read(reinterpret_cast<char*>(&e), sizeof e)) {
    events.push_back(e);
  }
  return events;
}

TEST(PcSpeakerDevice, SendsToneEventsInWholeHertz) {
  ScratchDir dir{"mkd-speaker"};
  const fs::path file = dir.Path() / "event";
  {
    PcSpeakerDevice device(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(device.ToneOn(kBeepHz));
    EXPECT_TRUE(device.ToneOff());
  }  // and off once more on the way out
  std::vector<int> values;
  for (const input_event& e : ReadEvents(file)) {
    EXPECT_EQ(e.type, EV_SND);
    EXPECT_EQ(e.code, SND_TONE);
    values.push_back(e.value);
  }
  EXPECT_THAT(values, ElementsAre(800, 0, 0));
}

TEST(PcSpeakerDevice, AFailedWriteIsReported) {
  ScratchDir dir{"mkd-speaker"};
  const fs::path file = dir.Path() / "event";
  std::ofstream(file).put('x');
  PcSpeakerDevice device(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(device.ToneOn(800));
  EXPECT_FALSE(device.ToneOff());
}

TEST(PcSpeakerDevice, ProbeTakesOnlyTonePlayingInputDevices) {
  EXPECT_EQ(ProbePcSpeakerDevice("/nonexistent/by-path"), nullptr);
  ScratchDir dir{"mkd-speaker"};
  // Writable, named right, but not an input device: the capability query fails.
  std::ofstream(dir.Path() / "platform-pcspkr-event-spkr").put('x');
  std::ofstream(dir.Path() / "platform-i8042-serio-0-event-kbd").put('x');
  EXPECT_EQ(ProbePcSpeakerDevice(dir.Path().string()), nullptr);
}

TEST(PcSpeakerDevice, SilenceKernelTonesReachesAnOpenDevice) {
  ScratchDir dir{"mkd-speaker"};
  const fs::path file = dir.Path() / "event";
  {
    PcSpeakerDevice device(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(device.ToneOn(440));
    SilenceKernelTones();
  }
  SilenceKernelTones();  // the device is gone: nothing more is written
  std::vector<int> values;
  for (const input_event& e : ReadEvents(file)) {
    values.push_back(e.value);
  }
  EXPECT_THAT(values, ElementsAre(440, 0, 0));
}

// --- Terminal bell ---

TEST(TerminalBell, RingsOncePerToneThatStartsAfterSilence) {
  ManualToneClock clock;
  int rings = 0;
  SpeakerChain speaker({[&](const SpeakerFailed&) -> std::unique_ptr<SpeakerBackEnd> {
    return std::make_unique<TerminalBellSpeaker>([&] { ++rings; });
  }});
  TonePlayer player(speaker, clock);
  player.Beep();
  player.Beep();              // one unbroken tone: one ring
  player.Play({400, 10, 0});  // a change of pitch without a gap: still the same
  player.Play({0, 10, 0});    // silence
  player.Play({800, 10, 0});  // a new tone: a second ring
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(rings, 2);
  EXPECT_EQ(speaker.ActiveName(), "terminal bell");
}

// --- The automatic choice ---

// A back-end that logs its calls and fails when told to.
struct FakeLog {
  std::vector<std::string> calls;
  std::vector<SpeakerFailed> failure_callbacks;
  std::vector<int> probes_run;
};

class FakeBackEnd final : public SpeakerBackEnd {
 public:
  FakeBackEnd(std::string name, FakeLog& log, int fail_after_calls)
      : name_(std::move(name)), log_(log), calls_left_(fail_after_calls) {}
  const char* Name() const override { return name_.c_str(); }
  bool ToneOn(double pitch_hz) override { return Log("on " + std::to_string(static_cast<int>(pitch_hz))); }
  bool ToneOff() override { return Log("off"); }

 private:
  bool Log(const std::string& what) {
    if (calls_left_ == 0) {
      return false;
    }
    --calls_left_;
    log_.calls.push_back(name_ + " " + what);
    return true;
  }
  std::string name_;
  FakeLog& log_;
  int calls_left_;
};

constexpr int kNeverFails = -1;

// Probe `index` makes a back-end named `name`, or nothing when `name` is empty.
SpeakerProbe FakeProbe(FakeLog& log, int index, const std::string& name, int fail_after_calls = kNeverFails) {
  return [&log, index, name, fail_after_calls](SpeakerFailed on_failed) -> std::unique_ptr<SpeakerBackEnd> {
    log.probes_run.push_back(index);
    if (name.empty()) {
      return nullptr;
    }
    log.failure_callbacks.push_back(std::move(on_failed));
    return std::make_unique<FakeBackEnd>(name, log, fail_after_calls);
  };
}

TEST(SpeakerChain, ProbesNothingBeforeTheFirstTone) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, "a")});
  chain.ToneOff();
  EXPECT_TRUE(log.probes_run.empty());
  EXPECT_EQ(chain.ActiveName(), "");
  chain.ToneOn(800);
  EXPECT_THAT(log.probes_run, ElementsAre(0));
}

TEST(SpeakerChain, TheFirstAvailableBackEndTakesEveryCallAndTheRestAreNeverProbed) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, ""), FakeProbe(log, 1, "b"), FakeProbe(log, 2, "c")});
  chain.ToneOn(800);
  chain.ToneOn(400);
  chain.ToneOff();
  chain.ToneOn(800);
  EXPECT_THAT(log.probes_run, ElementsAre(0, 1));
  EXPECT_THAT(log.calls, ElementsAre("b on 800", "b on 400", "b off", "b on 800"));
  EXPECT_EQ(chain.ActiveName(), "b");
}

TEST(SpeakerChain, AFailingBackEndHandsTheToneUnderWayToTheNext) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, "a", 1), FakeProbe(log, 1, "b")});
  chain.ToneOn(800);  // a
  chain.ToneOn(400);  // a fails: b takes the tone at its new pitch
  chain.ToneOff();
  EXPECT_THAT(log.calls, ElementsAre("a on 800", "b on 400", "b off"));
}

TEST(SpeakerChain, AFailureOnToneOffLeavesTheNextBackEndSilent) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, "a", 1), FakeProbe(log, 1, "b")});
  chain.ToneOn(800);
  chain.ToneOff();  // a fails here; b starts silent
  chain.ToneOn(600);
  EXPECT_THAT(log.calls, ElementsAre("a on 800", "b on 600"));
}

TEST(SpeakerChain, ALaterFailureFromAnotherThreadMovesTheSoundingToneOn) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, "a"), FakeProbe(log, 1, "b")});
  chain.ToneOn(800);
  std::thread([&] { log.failure_callbacks[0](); }).join();
  EXPECT_EQ(chain.ActiveName(), "b");
  chain.ToneOff();
  // A report from a back-end that is no longer in use changes nothing.
  log.failure_callbacks[0]();
  EXPECT_EQ(chain.ActiveName(), "b");
  EXPECT_THAT(log.calls, ElementsAre("a on 800", "b on 800", "b off"));
}

TEST(SpeakerChain, WithNothingLeftItFallsSilentAndKeepsWorking) {
  FakeLog log;
  SpeakerChain chain({FakeProbe(log, 0, "a", 0), FakeProbe(log, 1, "")});
  chain.ToneOn(800);
  chain.ToneOff();
  chain.ToneOn(800);
  EXPECT_EQ(chain.ActiveName(), "silence");
  EXPECT_TRUE(log.calls.empty());
  EXPECT_THAT(log.probes_run, ElementsAre(0, 1));
}

// --- ALSA, for real, through the file plugin: the samples that reach the
// "device" land in a raw file that the test reads back. ---

class AlsaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AlsaBuiltIn()) {
      GTEST_SKIP() << "built without the ALSA header";
    }
  }
  AlsaOptions FileOptions() const {
    AlsaOptions options;
    options.device = "file:FILE=" + raw_.string() + ",FORMAT=raw";
    // The file plugin takes samples as fast as they come, so a long lead is
    // safe here; it keeps a slow test machine from clipping the tone's start.
    options.lead = std::chrono::milliseconds(200);
    options.buffer_time = std::chrono::microseconds(500'000);
    options.linger = std::chrono::milliseconds(20);
    return options;
  }
  std::vector<std::int16_t> Samples() const {
    std::ifstream in(raw_, std::ios::binary);
    std::vector<std::int16_t> samples;
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) {
      samples.push_back(s);
    }
    return samples;
  }

  ScratchDir dir_{"mkd-speaker"};
  fs::path raw_ = dir_.Path() / "out.raw";
};

using Clock = std::chrono::steady_clock;

double FramesBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count() * 48000;
}

TEST_F(AlsaFileTest, TheDeviceGetsAClickFreeSquareWaveOfTheRightLength) {
  std::atomic<int> failures{0};
  Clock::time_point before_on, after_on, before_off, after_off;
  {
    AlsaSpeaker speaker(FileOptions(), [&] { ++failures; });
    ASSERT_TRUE(speaker.ToneOff());  // nothing to play, but the device opens
    ASSERT_EQ(speaker.AwaitOpened(std::chrono::seconds(10)), AlsaSpeaker::Stage::Open);
    before_on = Clock::now();
    ASSERT_TRUE(speaker.ToneOn(800));
    after_on = Clock::now();
    // The pause only sets how long the tones last; what is checked below is
    // bounded by the times measured around the calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(speaker.ToneOn(400));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    before_off = Clock::now();
    ASSERT_TRUE(speaker.ToneOff());
    after_off = Clock::now();
    ASSERT_TRUE(speaker.AwaitIdle(std::chrono::seconds(10)));
  }
  EXPECT_EQ(failures, 0);

  const std::vector<SampleRun> runs = Runs(Samples());
  ASSERT_GE(runs.size(), 10u);
  ASSERT_EQ(runs.front().value, 0);      // the lead
  ASSERT_EQ(runs.back().value, 0);       // the linger
  EXPECT_EQ(runs[1].value, kAmplitude);  // the tone starts on a high half-cycle
  int tone_samples = 0;
  bool reached_400 = false;
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    // 30 samples per half-cycle at 800 Hz, 60 at 400 Hz, a blend at the switch.
    EXPECT_NE(runs[i].value, 0) << "run " << i;
    EXPECT_GE(runs[i].length, 30) << "run " << i;
    EXPECT_LE(runs[i].length, 60) << "run " << i;
    if (runs[i].length == 60) {
      reached_400 = true;
    }
    if (reached_400) {
      EXPECT_EQ(runs[i].length, 60) << "run " << i << " after the switch";
    }
    tone_samples += runs[i].length;
  }
  EXPECT_TRUE(reached_400);
  EXPECT_GE(tone_samples, FramesBetween(after_on, before_off) - 1);
  EXPECT_LE(tone_samples, FramesBetween(before_on, after_off) + 60);
}

// At the program's end the tone's last milliseconds are still in the lead
// and the device's buffer: Drain plays them out before it returns, so the
// file holds the whole tone while the speaker still exists (the process
// would end right after).
TEST_F(AlsaFileTest, ADrainPlaysTheWholeToneOutBeforeItReturns) {
  AlsaOptions options = FileOptions();
  options.lead = std::chrono::milliseconds(15);  // as the program's own
  options.buffer_time = std::chrono::microseconds(40'000);
  AlsaSpeaker speaker(options, [] {});
  ASSERT_TRUE(speaker.ToneOff());
  ASSERT_EQ(speaker.AwaitOpened(std::chrono::seconds(10)), AlsaSpeaker::Stage::Open);
  const Clock::time_point after_on = [&] {
    EXPECT_TRUE(speaker.ToneOn(800));
    return Clock::now();
  }();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clock::time_point before_off = Clock::now();
  ASSERT_TRUE(speaker.ToneOff());
  speaker.Drain();
  int tone_samples = 0;
  for (const SampleRun& run : Runs(Samples())) {
    if (run.value != 0) tone_samples += run.length;
  }
  EXPECT_GE(tone_samples, FramesBetween(after_on, before_off) - 1);
}

// A configuration ALSA would read that is not a regular file (a device
// that never ends, a FIFO that waits for a writer, a directory) keeps the
// sound card from being tried at all.
TEST(AlsaConfiguration, OnlyRegularFilesAreAConfiguration) {
  ScratchDir dir{"mkd-speaker"};
  const fs::path file = dir.Path() / "asound.conf";
  std::ofstream(file) << "pcm.!default { type null }\n";
  const fs::path fifo = dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string paths;
    bool usable;
  };
  const Case cases[] = {
      {file.string(), true},
      {file.string() + ":" + file.string(), true},
      {"/dev/zero", false},
      {fifo.string(), false},
      {dir.Path().string(), false},
      {file.string() + ":/dev/zero", false},
      {(dir.Path() / "missing").string(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlsaConfigurationUsable(Environment().Set(EnvVar::AlsaConfigPath, c.paths)), c.usable) << c.paths;
  }
  EXPECT_EQ(ProbeAlsa([] {}, Environment().Set(EnvVar::AlsaConfigPath, "/dev/zero")), nullptr);
}

TEST_F(AlsaFileTest, AMissingDeviceFailsOnceAndRefusesFurtherTones) {
  AlsaOptions options = FileOptions();
  options.device = "mkd_no_such_device";
  std::mutex mutex;
  std::condition_variable cv;
  int failures = 0;
  AlsaSpeaker speaker(options, [&] {
    std::lock_guard lock(mutex);
    ++failures;
    cv.notify_all();
  });
  EXPECT_EQ(speaker.AwaitOpened(std::chrono::seconds(10)), AlsaSpeaker::Stage::Failed);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return failures > 0; }));
  }
  EXPECT_FALSE(speaker.ToneOn(800));
  EXPECT_FALSE(speaker.ToneOff());
  EXPECT_EQ(failures, 1);
}

TEST_F(AlsaFileTest, AFailingSoundCardHandsTheSoundingToneToTheBell) {
  std::mutex mutex;
  std::condition_variable cv;
  int rings = 0;
  AlsaOptions options = FileOptions();
  options.device = "mkd_no_such_device";
  SpeakerChain chain({
      [&](SpeakerFailed on_failed) -> std::unique_ptr<SpeakerBackEnd> {
        return std::make_unique<AlsaSpeaker>(options, std::move(on_failed));
      },
      [&](const SpeakerFailed&) -> std::unique_ptr<SpeakerBackEnd> {
        return std::make_unique<TerminalBellSpeaker>([&] {
          std::lock_guard lock(mutex);
          ++rings;
          cv.notify_all();
        });
      },
  });
  chain.ToneOn(800);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return rings > 0; }));
  }
  EXPECT_EQ(chain.ActiveName(), "terminal bell");
  chain.ToneOff();
  EXPECT_EQ(rings, 1);
}

}  // namespace
}  // namespace mkd
