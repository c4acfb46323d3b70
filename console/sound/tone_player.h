// The tone player: tones queued by the program sound one after another in the
// background while the program goes on.
//
// Timing is the PC timer's. The player's tick is 1193182 / 2048 Hz (about
// 582.6 Hz); a tone lasts `duration_ticks` ticks and is followed by
// `silence_ticks` ticks of silence, and the next queued tone follows with no
// gap. The player does not wake on every tick: it works out when the next
// tone boundary falls, counted in whole ticks from the moment the player
// started and converted to nanoseconds in exact integer arithmetic (so two
// beeps end exactly 288 ticks after the first began, with no drift), and
// sleeps until then. While nothing sounds nothing is armed and nothing wakes.
//
// Threads: the player's clock runs the boundaries on its own thread; the
// program thread only appends to the queue and waits in two places (Beep on a
// full queue, WaitForTones). The speaker is switched while the player's lock
// is held, so StopNow can never be overtaken by a late boundary.
//
// Without its clock's thread (a limit on threads or memory at the first
// beep) a tone cannot be timed: it ends where it begins, so the speaker is
// switched on and at once off again (the terminal's bell still rings; a
// device that holds a tone stays silent), and the program goes on.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sound/pit.h"
#include "sound/speaker.h"

namespace mkd {

inline constexpr int kBeepTicks = 144;       // 0.2472 s
inline constexpr int kMaxWaitingTones = 32;  // besides the one that sounds

struct Tone {
  double pitch_hz;  // not above zero (or not finite): the tone's ticks are silent
  int duration_ticks;
  int silence_ticks;
};

// 1193182/1492 Hz for 144 ticks, no silence after it.
Tone BeepTone();

// How long `ticks` player ticks last, rounded down to the nanosecond; exact
// for any count up to hundreds of years.
std::chrono::nanoseconds TicksToDuration(std::int64_t ticks);

// Time for the player: a monotonic clock with one alarm, and the blocking wait
// the program thread uses, so that a test can drive both by hand.
class ToneClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ToneClock() = default;
  virtual TimePoint Now() const = 0;

  // Arms the clock's one alarm: `on_alarm` runs once, on the clock's own
  // thread, when Now() has reached `deadline`. Arming again replaces an alarm
  // that has not gone off; `on_alarm` may arm the next one. False, with
  // nothing armed, when the clock cannot run alarms (its thread cannot be
  // started: a process or memory limit); a later call tries again.
  [[nodiscard]] virtual bool SetAlarm(TimePoint deadline, std::function<void()> on_alarm) = 0;
  // Disarms. Safe under any lock; an alarm call already under way still runs.
  virtual void CancelAlarm() = 0;
  // Returns once no alarm call is under way (never call it from on_alarm).
  // With the alarm disarmed, its owner may then be destroyed.
  virtual void AwaitAlarmIdle() = 0;

  // Blocks on `cv` until `ready()` holds. `lock` is held on entry, on return
  // and whenever `ready` is called.
  virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    const std::function<bool()>& ready) = 0;
};

// The real clock. Its thread starts with the first alarm and then sleeps
// until the alarm's deadline, or parks with no timeout while none is armed.
class SteadyToneClock final : public ToneClock {
 public:
  SteadyToneClock() = default;
  ~SteadyToneClock() override;
  SteadyToneClock(const SteadyToneClock&) = delete;
  SteadyToneClock& operator=(const SteadyToneClock&) = delete;

  TimePoint Now() const override;
  bool SetAlarm(TimePoint deadline, std::function<void()> on_alarm) override;
  void CancelAlarm() override;
  void AwaitAlarmIdle() override;
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& ready) override;

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;  // alarm armed, disarmed, or quit
  std::condition_variable idle_;  // an alarm call ended
  std::optional<TimePoint> deadline_;
  std::function<void()> on_alarm_;
  bool firing_ = false;
  bool quit_ = false;
  std::thread thread_;
};

class TonePlayer {
 public:
  explicit TonePlayer(Speaker& speaker);           // real clock
  TonePlayer(Speaker& speaker, ToneClock& clock);  // tests
  ~TonePlayer();                                   // stops at once
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Waits only while 32 tones wait; appends; starts the player if idle (the
  // tone sounds at once); returns at once.
  void Beep();
  void Play(const Tone& tone);
  // As Play, from a thread that must not wait: false, and nothing queued,
  // while 32 tones wait.
  bool TryPlay(const Tone& tone);
  // Returns when nothing waits or sounds; the speaker is then off and has
  // played out what it was given (Speaker::Drain).
  void WaitForTones();
  // A module's start: the queue is emptied, the speaker is off at once and
  // the player stops.
  void StopNow();
  // The terminal has gone (a hang-up): as StopNow, and every later tone is
  // dropped; a Beep waiting for room returns, and so does WaitForTones.
  void Mute();
  // A tone or its silence is under way, or tones wait.
  bool Sounding() const;
  // The process has continued, after a stop or not. A stop silenced the
  // kernel's tone behind the player's back: the player catches up with the
  // time that passed, switches on what should sound now whatever it
  // believes the speaker does, and switches off a tone that ended meanwhile
  // (a continue without a stop silenced nothing).
  void Resumed();

 private:
  enum class Part { Tone, Silence };

  void Queue(const Tone& tone);
  void StartRun(const Tone& tone);
  void PassBoundaries(ToneClock::TimePoint now);
  void MatchSpeaker();
  void ArmNextBoundary();
  void OnAlarm();
  void StopLocked();
  ToneClock::TimePoint PartEnd() const;

  Speaker& speaker_;
  std::unique_ptr<SteadyToneClock> own_clock_;
  ToneClock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a tone left the queue, or the player stopped
  std::array<Tone, kMaxWaitingTones> waiting_{};
  std::size_t first_waiting_ = 0;
  std::size_t waiting_count_ = 0;

  bool running_ = false;
  Tone current_{};
  Part part_ = Part::Tone;
  ToneClock::TimePoint run_start_{};
  std::int64_t part_end_ticks_ = 0;  // from run_start_ to the end of the current part

  bool speaker_on_ = false;
  double speaker_pitch_hz_ = 0;
  bool muted_ = false;
};

}  // namespace mkd
