// The key recording thread's work, the same on every host: what the input
// brings goes through the key decoder into the keyboard, with the decoder's
// Esc timeout as the input wait's, and the wait's other ends (a resize, the
// end of the input, a stop) are passed on.
//
// A host gives only what it alone has: its input wait and its clock, and
// the beep of a full type-ahead queue (the speaker is not core's). Run() is
// the loop, on the host's recording thread; the recorder itself reads no
// clock and waits for nothing but through the host.
//
// The recorder is also the decoder's sink: a host that decodes on the
// program thread before the recording thread starts (keys typed before the
// start, around the start-up query) passes Decoder() and the recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/key_decoder.h"
#include "core/keyboard.h"

namespace mkd {

class KeyRecorder final : public KeyDecoder::Sink {
 public:
  // How a host's input wait ended.
  enum class Got {
    Bytes,    // bytes were appended
    Timeout,  // the timeout passed with no input
    Resized,  // the screen must be painted anew (a resize, a continue after a stop)
    Ended,    // the input has ended for good (end of file)
    HungUp,   // the terminal hung up: keys still waiting go unhandled
    Stopped,  // the host is going: return at once
    Woken,    // woken for nothing the recorder handles: wait again
  };

  class Host {
   public:
    virtual ~Host() = default;
    // Waits for input, `timeout_ms` at most when given, appending what came
    // to `bytes`.
    virtual Got WaitForInput(std::optional<int> timeout_ms, std::string& bytes) = 0;
    // Monotonic milliseconds.
    virtual KeyDecoder::Millis NowMs() const = 0;
    // A full type-ahead queue dropped a key, the first since it last had
    // room: the PC beeped.
    virtual void Overflowed() = 0;
    // A terminal reply among the keys (a late answer to a start-up query).
    virtual void OnReply(const TerminalReply& /*reply*/) {}
    // After each Feed() (`bytes` what was read) and Expire() (`bytes`
    // empty), with the decoder's dropped-sequence count before and after.
    virtual void AfterDecode(std::uint32_t /*dropped_before*/, std::uint32_t /*dropped_now*/,
                             std::string_view /*bytes*/) {}
  };

  KeyRecorder(Keyboard& keys, Host& host) : keys_(keys), host_(host) {}

  // Waits and records until the input ends (the keyboard is then told, after
  // a held Esc or cut-off sequence is settled) or the host stops it.
  void Run();

  KeyDecoder& Decoder() { return decoder_; }

  // ---- KeyDecoder::Sink ----
  void OnKey(const KeyPress& key) override;
  void OnReply(const TerminalReply& reply) override { host_.OnReply(reply); }

 private:
  // One wait's end, `now` read after it; false when the loop is over.
  bool Take(Got got, std::string_view bytes, KeyDecoder::Millis now);

  Keyboard& keys_;
  Host& host_;
  KeyDecoder decoder_;
};

}  // namespace mkd
