// The speaker the tone player drives.
//
// The player switches it exactly at its tone boundaries and never between
// them: ToneOn when a tone starts (or when the pitch changes with no silence
// in between), ToneOff when silence starts. Calls come from the thread that
// called TonePlayer::Beep or TryPlay (when it starts an idle player), from
// the thread that reports a resume (TonePlayer::Resumed) or from the
// player's own thread, never from two at once. An implementation must return
// quickly and must not call back into the player.
#pragma once

namespace mkd {

class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void ToneOn(double pitch_hz) = 0;  // start (or change to) a continuous tone
  virtual void ToneOff() = 0;                // silence
  // The speaker is off and the player idle: returns once what was switched
  // has reached the listener, as far as the device lets that be known (a
  // sound card plays its buffer out), within a bound of a few hundred
  // milliseconds at most. Called with no tone sounding, never from the
  // player's own thread.
  virtual void Drain() {}
};

// For machines with no sound at all, and for tests that do not listen.
class SilentSpeaker final : public Speaker {
 public:
  void ToneOn(double /*pitch_hz*/) override {}
  void ToneOff() override {}
};

}  // namespace mkd
