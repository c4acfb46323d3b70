// Square-wave synthesis for sound-card output: what the PC speaker plays,
// as 16-bit samples. Pure: no device, no clock, no threads.
//
// Clicks come from cut half-cycles and phase jumps, so a tone starts at the
// beginning of a half-cycle, a change of pitch keeps the phase running, and a
// stop finishes the half-cycle under way before the wave rests at 0.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

namespace mkd {

class SquareWave {
 public:
  SquareWave(int sample_rate_hz, std::int16_t amplitude);

  // From rest: starts a half-cycle at +amplitude. While sounding (or
  // finishing a stop): takes the new pitch and keeps the phase.
  void Start(double pitch_hz);
  // Finishes the half-cycle under way, then rests.
  void Stop();
  bool Resting() const { return state_ == State::Resting; }
  void Render(std::span<std::int16_t> out);

 private:
  enum class State { Resting, Sounding, Stopping };

  double sample_rate_hz_;
  std::int16_t amplitude_;
  State state_ = State::Resting;
  double pitch_hz_ = 0;
  // Phase in 1/rate of a cycle, 0 <= phase < rate; below rate/2 is the high
  // half. Each sample adds the pitch, so a pitch of whole hertz adds up
  // exactly and its half-cycles keep their exact length across switches.
  double phase_ = 0;
  bool at_half_start_ = true;  // the next sample begins a half-cycle
};

// A SquareWave switched at given sample frames.
class ToneRenderer {
 public:
  ToneRenderer(int sample_rate_hz, std::int16_t amplitude);

  // A frame before the next one to render (or before a switch already
  // scheduled) is taken as that frame: switches happen in order.
  void ScheduleOn(std::int64_t frame, double pitch_hz);
  void ScheduleOff(std::int64_t frame);
  // Renders the next out.size() frames.
  void Render(std::span<std::int16_t> out);
  std::int64_t RenderedFrames() const { return rendered_; }
  // Resting with no switch to come: everything from here on is silence.
  bool Quiet() const { return wave_.Resting() && switches_.empty(); }
  // Back to frame 0, resting, with nothing scheduled.
  void Restart();

 private:
  struct Switch {
    std::int64_t frame;
    double pitch_hz;  // 0: off
  };
  void Schedule(std::int64_t frame, double pitch_hz);

  int sample_rate_hz_;
  std::int16_t amplitude_;
  SquareWave wave_;
  std::deque<Switch> switches_;
  std::int64_t rendered_ = 0;
};

}  // namespace mkd
