// A tone clock for tests (and the benchmarks and fuzzers that drive a
// console without its clock thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "sound/tone_player.h"

namespace mkd {

// A clock for tests: time moves only when the test moves it, and alarms go
// off on the test's own thread, each at its exact deadline.
class ManualToneClock final : public ToneClock {
 public:
  explicit ManualToneClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  TimePoint Now() const override;
  bool SetAlarm(TimePoint deadline, std::function<void()> on_alarm) override;
  void CancelAlarm() override;
  void AwaitAlarmIdle() override;
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& ready) override;

  // From now on SetAlarm fails (true), as a real clock's does when its
  // thread cannot be started, or works again (false).
  void RefuseAlarms(bool refuse);

  // Moves the time to `target` (never back), letting every alarm due on the
  // way go off at its deadline, on this thread, before going on.
  void AdvanceTo(TimePoint target);
  void Advance(std::chrono::nanoseconds by);
  // Moves the time to `target` (never back) as a clock thread that runs
  // late does: an alarm due on the way stays armed, to go off at the next
  // AdvanceTo.
  void AdvanceLate(TimePoint target);

  std::optional<TimePoint> AlarmDeadline() const;
  int AlarmsFired() const;
  // Threads inside Wait whose condition did not hold.
  int BlockedWaiters() const;
  // Returns once at least `count` threads are blocked inside Wait.
  void AwaitBlockedWaiters(int count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::optional<TimePoint> deadline_;
  std::function<void()> on_alarm_;
  int fired_ = 0;
  int blocked_ = 0;
  bool firing_ = false;
  bool refuse_ = false;
};

}  // namespace mkd
