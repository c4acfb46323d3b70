/*
 * Turns switches scheduled by frame number into 16-bit square-wave samples. ToneRenderer queues
 * the switches and cuts each output buffer at the frames where they fall. SquareWave fills the
 * pieces, carrying phase and state from one to the next, so buffer sizes do not affect the wave.
 * Nothing here locks: the caller must keep scheduling and rendering apart.
 */
#include "sound/speaker_square_wave.h"

#include <algorithm>

namespace mkd {

SquareWave::SquareWave(int sample_rate_hz, std::int16_t amplitude)
    : sample_rate_hz_(sample_rate_hz), amplitude_(amplitude) {}

void SquareWave::Start(double pitch_hz) {
  // A stop may have ended after a high half, leaving the phase in the low one.
  if (state_ == State::Resting) {
    phase_ = 0;
    at_half_start_ = true;
  }
  // Above half the sample rate a square wave cannot be drawn; the highest
  // pitch it can is one sample per half-cycle.
  pitch_hz_ = std::clamp(pitch_hz, 0.0, sample_rate_hz_ / 2);
  state_ = State::Sounding;
}

void SquareWave::Stop() {
  if (state_ == State::Resting) {
    return;
  }
  // At a half-cycle's start nothing is left to finish; Stopping would add a whole extra
  // half-cycle.
  state_ = at_half_start_ ? State::Resting : State::Stopping;
}

void SquareWave::Render(std::span<std::int16_t> out) {
  const double half = sample_rate_hz_ / 2;
  for (std::int16_t& sample : out) {
    if (state_ == State::Resting) {
      sample = 0;
      continue;
    }
    const bool high = phase_ < half;
    sample = high ? amplitude_ : static_cast<std::int16_t>(-amplitude_);
    double next = phase_ + pitch_hz_;
    // At rate 48000 and pitch 1000, phases 0 to 23000 give 24 high samples; the last makes next
    // 24000, so the low half follows.
    at_half_start_ = high ? next >= half : next >= sample_rate_hz_;
    // One subtraction is enough, as Start caps the pitch at half the rate.
    if (next >= sample_rate_hz_) {
      next -= sample_rate_hz_;
    }
    phase_ = next;
    if (at_half_start_ && state_ == State::Stopping) {
      state_ = State::Resting;
    }
  }
}

ToneRenderer::ToneRenderer(int sample_rate_hz, std::int16_t amplitude)
    : sample_rate_hz_(sample_rate_hz), amplitude_(amplitude), wave_(sample_rate_hz, amplitude) {}

void ToneRenderer::ScheduleOn(std::int64_t frame, double pitch_hz) { Schedule(frame, pitch_hz); }

void ToneRenderer::ScheduleOff(std::int64_t frame) { Schedule(frame, 0); }

void ToneRenderer::Schedule(std::int64_t frame, double pitch_hz) {
  // Keeps the queue in frame order, which Render relies on when it looks only at the front.
  frame = std::max(frame, rendered_);
  if (!switches_.empty()) {
    frame = std::max(frame, switches_.back().frame);
  }
  switches_.push_back({frame, pitch_hz});
}

void ToneRenderer::Render(std::span<std::int16_t> out) {
  while (!out.empty()) {
    // Takes every switch already due, so the next lies ahead, n is at least 1 and the outer loop
    // advances.
    while (!switches_.empty() && switches_.front().frame <= rendered_) {
      const double pitch_hz = switches_.front().pitch_hz;
      switches_.pop_front();
      if (pitch_hz > 0) {
        wave_.Start(pitch_hz);
      } else {
        wave_.Stop();
      }
    }
    std::size_t n = out.size();
    if (!switches_.empty()) {
      n = std::min<std::size_t>(n, static_cast<std::size_t>(switches_.front().frame - rendered_));
    }
    wave_.Render(out.first(n));
    out = out.subspan(n);
    rendered_ += static_cast<std::int64_t>(n);
  }
}

void ToneRenderer::Restart() {
  wave_ = SquareWave(sample_rate_hz_, amplitude_);
  // Waiting switches carry frame numbers of the old count, so they go with it.
  switches_.clear();
  rendered_ = 0;
}

}  // namespace mkd
