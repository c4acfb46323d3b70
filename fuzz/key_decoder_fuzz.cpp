// Arbitrary terminal input at arbitrary times. The input is chunks of one
// control byte (low nibble: chunk length; bit 4: call Expire first; bits 5-7:
// time step in 8 ms units, so timeouts fire mid-stream) and the chunk. A
// second decoder gets each chunk one byte at a time and never an explicit
// Expire(): it must agree. A chunk of 15 bytes comes with a start-up
// query's fence awaited. Keys never outnumber bytes, the deadline always
// lies ahead of the clock, and everything settles in the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/key_decoder.h"
#include "core/terminal_profile.h"

namespace {
struct Recorder final : mkd::KeyDecoder::Sink {
  std::vector<mkd::KeyPress> keys;
  std::vector<mkd::TerminalReply> replies;
  void OnKey(const mkd::KeyPress& key) override { keys.push_back(key); }
  void OnReply(const mkd::TerminalReply& reply) override {
    replies.push_back(reply);
    (void)mkd::ReadAnswer(reply);  // what the reply says is read from whatever came
  }
};
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mkd::KeyDecoder whole, split;
  Recorder a, b;
  mkd::KeyDecoder::Millis now = 0;
  std::size_t fed = 0;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t control = data[i++];
    const std::string_view chunk(reinterpret_cast<const char*>(data + i),
                                 std::min<std::size_t>(control & 0x0F, size - i));
    i += chunk.size();
    fed += chunk.size();
    now += static_cast<mkd::KeyDecoder::Millis>(control >> 5) * 8;
    whole.ExpectCursorReport(chunk.size() % 3 == 0, a);
    split.ExpectCursorReport(chunk.size() % 3 == 0, b);
    if (chunk.size() == 15) {
      whole.AwaitFence(now, a);
      split.AwaitFence(now, b);
    }
    if (control & 0x10) whole.Expire(now, a);
    whole.Feed(chunk, now, a);
    for (const char c : chunk) split.Feed(std::string_view(&c, 1), now, b);
    Check(!whole.Deadline() || *whole.Deadline() > now);
    Check(a.keys.size() <= fed);
  }
  now += std::max(mkd::KeyDecoder::kPasteIdleTimeoutMs, mkd::KeyDecoder::kFenceHoldMs);
  whole.Expire(now, a);
  split.Expire(now, b);
  Check(!whole.Deadline() && !split.Deadline());
  Check(a.keys == b.keys && a.replies == b.replies);
  for (const mkd::KeyPress& key : a.keys) Check((static_cast<int>(key.modifiers) & ~7) == 0);
  return 0;
}
