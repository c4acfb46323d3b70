// The recording loop both hosts run, against a scripted input wait: what
// each wait was allowed to last, and what the program's keyboard got.
#include "core/key_recorder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mkd {
namespace {

using Got = KeyRecorder::Got;

// One wait's end, at `at_ms` on the host's clock.
struct Step {
  Got got;
  std::string bytes;
  KeyDecoder::Millis at_ms = 0;
};

class ScriptedHost final : public KeyRecorder::Host {
 public:
  explicit ScriptedHost(std::vector<Step> script) : script_(std::move(script)) {}

  Got WaitForInput(std::optional<int> timeout_ms, std::string& bytes) override {
    waits.push_back(timeout_ms);
    if (next_ == script_.size()) return Got::Stopped;  // a script that forgot its end
    const Step& step = script_[next_++];
    now_ = step.at_ms;
    bytes += step.bytes;
    return step.got;
  }
  KeyDecoder::Millis NowMs() const override { return now_; }
  void Overflowed() override { ++beeps; }
  void OnReply(const TerminalReply& /*reply*/) override { ++replies; }

  std::vector<std::optional<int>> waits;
  int beeps = 0;
  int replies = 0;

 private:
  std::vector<Step> script_;
  std::size_t next_ = 0;
  KeyDecoder::Millis now_ = 0;
};

std::string KeyName(const KeyPress& key) {
  if (key.character == '\x1b') return "<Esc>";
  if (key.character == '\r') return "<Enter>";
  if (key.character >= ' ' && key.character < 0x7f) return std::string(1, static_cast<char>(key.character));
  return "<key " + std::to_string(key.key_code) + ">";
}

// What the program's waits get until the input ends, a run of one key
// written once with its count ("a*4096").
std::string Drain(Keyboard& keys) {
  std::string out;
  std::string last;
  int run = 0;
  const auto close_run = [&] {
    if (run > 3) {
      out += last + "*" + std::to_string(run);
    } else {
      for (int i = 0; i < run; ++i) out += last;
    }
    run = 0;
  };
  for (;;) {
    const Keyboard::Event event = keys.WaitKey();
    const std::string name = event.result == Keyboard::WaitResult::Key       ? KeyName(event.key)
                             : event.result == Keyboard::WaitResult::Resized ? "<resized>"
                                                                             : "<end>";
    if (name != last) close_run();
    last = name;
    ++run;
    if (event.result == Keyboard::WaitResult::InputEnded) break;
  }
  close_run();
  return out;
}

struct Case {
  const char* name;
  std::vector<Step> script;  // ends with Got::Ended
  std::vector<std::optional<int>> waits;
  std::string keys;
  int beeps = 0;
  int replies = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kFlood(kTypeAheadCapacity + 10, 'a');
constexpr std::nullopt_t kNoLimit = std::nullopt;

// clang-format off
const std::vector<Case> kCases = {
  {"LoneEscIsTheEscKeyWhenTheWaitTimesOut",
   {{Got::Bytes, "1\x1b", 100}, {Got::Timeout, "", 125}, {Got::Ended, "", 500}},
   {kNoLimit, 25, kNoLimit}, "1<Esc><end>"},
  // The wait after a wake-up has only what is left of the timeout.
  {"AWakeUpKeepsTheEscDeadline",
   {{Got::Bytes, "\x1b", 100}, {Got::Woken, "", 110}, {Got::Timeout, "", 125}, {Got::Ended, "", 500}},
   {kNoLimit, 25, 15, kNoLimit}, "<Esc><end>"},
  {"TheEndOfInputSettlesAHeldEscBeforeIt",
   {{Got::Bytes, "2\x1b", 100}, {Got::Ended, "", 101}},
   {kNoLimit, 25}, "2<Esc><end>"},
  {"AResizeReachesTheProgramsWait",
   {{Got::Bytes, "4", 100}, {Got::Resized, "", 101}, {Got::Ended, "", 102}},
   {kNoLimit, kNoLimit, kNoLimit}, "4<resized><end>"},
  // One beep for the whole overflow, however many keys it drops, and the
  // Enter ending the paste still ends the entry.
  {"AFloodBeyondTheQueueBeepsOnceAndEnterStillCounts",
   {{Got::Bytes, kFlood + "\r", 100}, {Got::Bytes, "b\r", 101}, {Got::Ended, "", 102}},
   {kNoLimit, kNoLimit, kNoLimit}, "a*4096<Enter><Enter><end>", 1},
  {"RepliesGoToTheHostAndAreNoKeys",
   {{Got::Bytes, "5\x1b[?62;22c6", 100}, {Got::Ended, "", 101}},
   {kNoLimit, kNoLimit}, "56<end>", 0, 1},
};
// clang-format on

class KeyRecorderTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyRecorderTest, ScriptToKeys) {
  const Case& c = GetParam();
  Keyboard keys(nullptr);
  ScriptedHost host(c.script);
  KeyRecorder recorder(keys, host);
  recorder.Run();
  EXPECT_EQ(host.waits, c.waits);
  EXPECT_EQ(Drain(keys), c.keys);
  EXPECT_EQ(host.beeps, c.beeps);
  EXPECT_EQ(host.replies, c.replies);
}

INSTANTIATE_TEST_SUITE_P(Scripts, KeyRecorderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mkd
