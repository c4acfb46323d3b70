/*
 * Keeps a hand-moved time and at most one armed alarm. SetAlarm stores a deadline and callback,
 * and AdvanceTo runs the callback on its caller's thread. Everything shared is guarded by mutex_,
 * and changed_ announces both the end of a callback and changes in the number of blocked waiters.
 */
#include "manual_tone_clock.h"

namespace mkd {

ManualToneClock::ManualToneClock(TimePoint start) : now_(start) {}

ToneClock::TimePoint ManualToneClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualToneClock::SetAlarm(TimePoint deadline, std::function<void()> on_alarm) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  deadline_ = deadline;
  on_alarm_ = std::move(on_alarm);
  return true;
}

void ManualToneClock::RefuseAlarms(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

// Drops only an alarm still armed. A callback AdvanceTo has already taken still runs, and
// AwaitAlarmIdle waits that out.
void ManualToneClock::CancelAlarm() {
  std::lock_guard lock(mutex_);
  deadline_.reset();
  on_alarm_ = nullptr;
}

void ManualToneClock::AwaitAlarmIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !firing_; });
}

void ManualToneClock::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           const std::function<bool()>& ready) {
  if (ready()) {
    return;
  }
  {
    // Taken while the caller's lock is held, so mutex_ must stay the inner lock.
    std::lock_guard own(mutex_);
    ++blocked_;
  }
  changed_.notify_all();
  while (!ready()) {
    cv.wait(lock);
  }
  {
    std::lock_guard own(mutex_);
    --blocked_;
  }
  changed_.notify_all();
}

// With an alarm at 10 that re-arms for 20, a target of 25 fires at 10 and 20, then sets the time
// to 25.
void ManualToneClock::AdvanceTo(TimePoint target) {
  for (;;) {
    std::function<void()> on_alarm;
    {
      std::lock_guard lock(mutex_);
      if (!deadline_ || *deadline_ > target) {
        now_ = std::max(now_, target);
        return;
      }
      // After AdvanceLate the deadline may lie in the past, and time must not run back to it.
      now_ = std::max(now_, *deadline_);
      deadline_.reset();
      on_alarm = std::move(on_alarm_);
      on_alarm_ = nullptr;
      ++fired_;
      firing_ = true;
    }
    // Runs without mutex_, so the callback can read the time or arm the next alarm without
    // deadlock.
    if (on_alarm) {
      on_alarm();
    }
    {
      std::lock_guard lock(mutex_);
      firing_ = false;
    }
    changed_.notify_all();
  }
}

void ManualToneClock::Advance(std::chrono::nanoseconds by) { AdvanceTo(Now() + by); }

void ManualToneClock::AdvanceLate(TimePoint target) {
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, target);
}

std::optional<ToneClock::TimePoint> ManualToneClock::AlarmDeadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

int ManualToneClock::AlarmsFired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

int ManualToneClock::BlockedWaiters() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

void ManualToneClock::AwaitBlockedWaiters(int count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return blocked_ >= count; });
}

}  // namespace mkd
