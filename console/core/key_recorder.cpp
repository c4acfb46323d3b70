#include "core/key_recorder.h"

namespace mkd {

void KeyRecorder::Run() {
  std::string bytes;
  for (;;) {
    // No timeout unless the decoder holds a lone Esc or a cut-off sequence.
    const std::optional<int> timeout_ms = decoder_.WaitTimeoutMs(host_.NowMs());
    bytes.clear();
    const Got got = host_.WaitForInput(timeout_ms, bytes);
    if (!Take(got, bytes, host_.NowMs())) return;
  }
}

bool KeyRecorder::Take(Got got, std::string_view bytes, KeyDecoder::Millis now) {
  switch (got) {
    case Got::Bytes: {
      const std::uint32_t dropped = decoder_.DroppedSequenceCount();
      decoder_.Feed(bytes, now, *this);
      host_.AfterDecode(dropped, decoder_.DroppedSequenceCount(), bytes);
      return true;
    }
    case Got::Timeout: {
      const std::uint32_t dropped = decoder_.DroppedSequenceCount();
      decoder_.Expire(now, *this);
      host_.AfterDecode(dropped, decoder_.DroppedSequenceCount(), {});
      return true;
    }
    case Got::Resized: keys_.Resized(); return true;
    case Got::Ended:
      if (const auto deadline = decoder_.Deadline()) decoder_.Expire(*deadline, *this);
      keys_.InputEnded();
      return false;
    case Got::HungUp: keys_.HungUp(); return false;
    case Got::Stopped: return false;
    case Got::Woken: return true;
  }
  return true;
}

// A full type-ahead queue drops the key; the first drop of an overflow
// beeps, as the PC did.
void KeyRecorder::OnKey(const KeyPress& key) {
  if (keys_.Record(key) == Recorded::Overflowed) host_.Overflowed();
}

}  // namespace mkd
