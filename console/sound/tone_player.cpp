#include "sound/tone_player.h"

#include "platform/async_signals.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace mkd {

Tone BeepTone() { return {static_cast<double>(kPitInputHz) / kBeepDivisor, kBeepTicks, 0}; }

std::chrono::nanoseconds TicksToDuration(std::int64_t ticks) {
  // ticks * 2048 / 1193182 seconds, split into whole seconds and a remainder
  // so that no intermediate product overflows.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t pit_counts = std::max<std::int64_t>(ticks, 0) * kTickDivisor;
  const std::int64_t seconds = pit_counts / kPitInputHz;
  const std::int64_t rest = pit_counts % kPitInputHz;
  return std::chrono::nanoseconds(seconds * kNanosPerSecond + rest * kNanosPerSecond / kPitInputHz);
}

// --- SteadyToneClock ---

SteadyToneClock::~SteadyToneClock() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

ToneClock::TimePoint SteadyToneClock::Now() const { return std::chrono::steady_clock::now(); }

bool SteadyToneClock::SetAlarm(TimePoint deadline, std::function<void()> on_alarm) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        const AsyncSignalsBlocked blocked;  // the program thread alone takes them
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    deadline_ = deadline;
    on_alarm_ = std::move(on_alarm);
  }
  wake_.notify_all();
  return true;
}

void SteadyToneClock::CancelAlarm() {
  {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    on_alarm_ = nullptr;
  }
  // Let the thread park now rather than wake once more at the old deadline.
  wake_.notify_all();
}

void SteadyToneClock::AwaitAlarmIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !firing_; });
}

void SteadyToneClock::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           const std::function<bool()>& ready) {
  cv.wait(lock, ready);
}

void SteadyToneClock::Run() {
  const ThreadSignalStack signal_stack;
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (!deadline_) {
      wake_.wait(lock);
      continue;
    }
    // wait_until may return early (spuriously); the deadline is checked again.
    if (Now() < *deadline_) {
      wake_.wait_until(lock, *deadline_);
      continue;
    }
    std::function<void()> on_alarm = std::move(on_alarm_);
    on_alarm_ = nullptr;
    deadline_.reset();
    firing_ = true;
    lock.unlock();
    if (on_alarm) {
      on_alarm();
    }
    lock.lock();
    firing_ = false;
    idle_.notify_all();
  }
}

// --- TonePlayer ---

namespace {

Tone Sanitised(const Tone& tone) {
  Tone t = tone;
  if (!std::isfinite(t.pitch_hz) || t.pitch_hz < 0) {
    t.pitch_hz = 0;
  }
  t.duration_ticks = std::max(t.duration_ticks, 0);
  t.silence_ticks = std::max(t.silence_ticks, 0);
  return t;
}

}  // namespace

TonePlayer::TonePlayer(Speaker& speaker)
    : speaker_(speaker), own_clock_(std::make_unique<SteadyToneClock>()), clock_(*own_clock_) {}

TonePlayer::TonePlayer(Speaker& speaker, ToneClock& clock) : speaker_(speaker), clock_(clock) {}

TonePlayer::~TonePlayer() {
  {
    std::lock_guard lock(mutex_);
    StopLocked();
  }
  clock_.AwaitAlarmIdle();
  own_clock_.reset();
}

void TonePlayer::Beep() { Play(BeepTone()); }

void TonePlayer::Play(const Tone& tone) {
  std::unique_lock lock(mutex_);
  clock_.Wait(lock, changed_, [this] { return muted_ || waiting_count_ < kMaxWaitingTones; });
  if (!muted_) Queue(tone);
}

bool TonePlayer::TryPlay(const Tone& tone) {
  std::lock_guard lock(mutex_);
  if (muted_ || waiting_count_ >= kMaxWaitingTones) return false;
  Queue(tone);
  return true;
}

void TonePlayer::Queue(const Tone& tone) {
  if (running_) {
    waiting_[(first_waiting_ + waiting_count_) % kMaxWaitingTones] = Sanitised(tone);
    ++waiting_count_;
    return;
  }
  StartRun(Sanitised(tone));
}

void TonePlayer::Resumed() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  PassBoundaries(clock_.Now());
  // A stop may have silenced the speaker, or a continue came without one:
  // what should sound now is switched on whatever the player believes, and
  // a tone that ended meanwhile is switched off, since nothing may have
  // silenced it.
  if (running_ && part_ == Part::Tone && current_.pitch_hz > 0) speaker_on_ = false;
  MatchSpeaker();
  ArmNextBoundary();
}

void TonePlayer::WaitForTones() {
  std::unique_lock lock(mutex_);
  clock_.Wait(lock, changed_, [this] { return !running_; });
  // The player's clock says the tone is over; a sound card still holds its
  // last milliseconds. Under the lock, so no tone starts meanwhile. Muted,
  // the speaker was switched off mid-tone: nothing is left to play out.
  if (!muted_) speaker_.Drain();
}

void TonePlayer::StopNow() {
  std::lock_guard lock(mutex_);
  StopLocked();
}

void TonePlayer::Mute() {
  std::lock_guard lock(mutex_);
  muted_ = true;
  StopLocked();
}

bool TonePlayer::Sounding() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TonePlayer::StartRun(const Tone& tone) {
  running_ = true;
  current_ = tone;
  part_ = Part::Tone;
  run_start_ = clock_.Now();
  part_end_ticks_ = tone.duration_ticks;
  PassBoundaries(run_start_);  // parts of zero ticks end where they begin
  MatchSpeaker();
  ArmNextBoundary();
}

void TonePlayer::PassBoundaries(ToneClock::TimePoint now) {
  while (running_ && PartEnd() <= now) {
    if (part_ == Part::Tone) {
      part_ = Part::Silence;
      part_end_ticks_ += current_.silence_ticks;
      continue;
    }
    if (waiting_count_ == 0) {
      running_ = false;
    } else {
      current_ = waiting_[first_waiting_];
      first_waiting_ = (first_waiting_ + 1) % kMaxWaitingTones;
      --waiting_count_;
      part_ = Part::Tone;
      part_end_ticks_ += current_.duration_ticks;
    }
    changed_.notify_all();
  }
}

// Switches only on a change, so that tones of one pitch with no silence
// between them sound as one unbroken tone.
void TonePlayer::MatchSpeaker() {
  const bool want_on = running_ && part_ == Part::Tone && current_.pitch_hz > 0;
  if (want_on) {
    if (!speaker_on_ || speaker_pitch_hz_ != current_.pitch_hz) {
      speaker_.ToneOn(current_.pitch_hz);
      speaker_on_ = true;
      speaker_pitch_hz_ = current_.pitch_hz;
    }
  } else if (speaker_on_) {
    speaker_.ToneOff();
    speaker_on_ = false;
  }
}

void TonePlayer::ArmNextBoundary() {
  if (running_ && !clock_.SetAlarm(PartEnd(), [this] { OnAlarm(); })) {
    // Nothing would ever end the tone: it ends now, with every tone waiting.
    waiting_count_ = 0;
    first_waiting_ = 0;
    running_ = false;
    MatchSpeaker();
    changed_.notify_all();
  }
}

void TonePlayer::OnAlarm() {
  std::lock_guard lock(mutex_);
  if (!running_) {
    return;  // stopped while this call was on its way
  }
  PassBoundaries(clock_.Now());
  MatchSpeaker();
  ArmNextBoundary();
}

void TonePlayer::StopLocked() {
  waiting_count_ = 0;
  first_waiting_ = 0;
  running_ = false;
  MatchSpeaker();
  clock_.CancelAlarm();
  changed_.notify_all();
}

ToneClock::TimePoint TonePlayer::PartEnd() const {
  return run_start_ + std::chrono::duration_cast<ToneClock::TimePoint::duration>(TicksToDuration(part_end_ticks_));
}

}  // namespace mkd
