// One way of making a tone, as the automatic choice of speaker sees it.
//
// A back-end is switched exactly like a Speaker, but tells when it can no
// longer sound, so that the next one can take over: synchronously by
// returning false from ToneOn or ToneOff, or later, from its own thread, by
// calling the `SpeakerFailed` callback it was made with (never from inside
// ToneOn or ToneOff). A back-end that has failed stays failed.
#pragma once

#include <functional>

namespace mkd {

using SpeakerFailed = std::function<void()>;

class SpeakerBackEnd {
 public:
  virtual ~SpeakerBackEnd() = default;
  virtual const char* Name() const = 0;
  // Start (or change to) a continuous tone; false when this back-end cannot.
  [[nodiscard]] virtual bool ToneOn(double pitch_hz) = 0;
  [[nodiscard]] virtual bool ToneOff() = 0;
  // As Speaker::Drain.
  virtual void Drain() {}
};

}  // namespace mkd
