// A speaker that records every switch with the clock's time, for tests of
// the tone player and of what uses it.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <vector>

#include "sound/speaker.h"
#include "sound/tone_player.h"

namespace mkd {

struct SpeakerSwitch {
  bool on = false;
  double pitch_hz = 0;  // 0 for ToneOff
  ToneClock::TimePoint at{};
  friend bool operator==(const SpeakerSwitch&, const SpeakerSwitch&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SpeakerSwitch& s) {
    return os << (s.on ? "ToneOn(" : "ToneOff(") << s.pitch_hz << ") at " << s.at.time_since_epoch().count() << " ns";
  }
};

class RecordingSpeaker final : public Speaker {
 public:
  explicit RecordingSpeaker(const ToneClock& clock) : clock_(clock) {}

  void ToneOn(double pitch_hz) override { Record({true, pitch_hz, clock_.Now()}); }
  void ToneOff() override { Record({false, 0, clock_.Now()}); }

  std::vector<SpeakerSwitch> Switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  bool On() const {
    std::lock_guard lock(mutex_);
    return !switches_.empty() && switches_.back().on;
  }

 private:
  void Record(const SpeakerSwitch& s) {
    std::lock_guard lock(mutex_);
    switches_.push_back(s);
  }

  const ToneClock& clock_;
  mutable std::mutex mutex_;
  std::vector<SpeakerSwitch> switches_;
};

}  // namespace mkd
