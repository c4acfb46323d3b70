// The headless host's key scripts (the names smd-run takes) and its screen
// output; smd-run itself runs on the sample sessions (tests/CMakeLists.txt,
// add_session_test) and from the installed SDK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key_decoder.h"
#include "core/text_screen.h"
#include "headless/headless_host.h"

namespace mkd {
namespace {

// What the key decoder makes of a script's bytes, the way the host feeds
// them: key by key, a lone Esc settled.
std::vector<KeyPress> Decoded(const std::vector<KeyStep>& steps) {
  struct Sink final : KeyDecoder::Sink {
    void OnKey(const KeyPress& key) override { keys.push_back(key); }
    void OnReply(const TerminalReply& /*reply*/) override {}
    std::vector<KeyPress> keys;
  } sink;
  KeyDecoder decoder;
  KeyDecoder::Millis now = 1;
  for (const KeyStep& step : steps) {
    decoder.Feed(step.bytes, now, sink);
    if (decoder.Deadline()) decoder.Expire(now = *decoder.Deadline(), sink);
    ++now;
  }
  return sink.keys;
}

TEST(HeadlessKeys, NamesBecomeThePcKeysTheConsoleReads) {
  const struct {
    const char* script;
    std::uint8_t character;
    std::uint8_t key_code;
    std::uint8_t make_code;
  } k_cases[] = {
      {"7", '7', 0x08, 0x08},    {"<Enter>", 13, 0x1C, 0x1C}, {"<Esc>", 27, 0x01, 0x01}, {"<Backspace>", 8, 0x0E, 0x0E},
      {"<Left>", 0, 0x4B, 0x4B}, {"<F2>", 0, 0x3C, 0x3C},     {"<S-F2>", 0, 0x55, 0x3C}, {"<C-F2>", 0, 0x5F, 0x3C},
      {"<A-F2>", 0, 0x69, 0x3C}, {"<F11>", 0, 0x85, 0x57},    {"<F12>", 0, 0x86, 0x58},  {"<lt>", '<', 0x33, 0x33},
      {"<C-c>", 3, 0x2E, 0x2E},
  };
  for (const auto& c : k_cases) {
    const ParsedKeys parsed = ParseKeys(c.script);
    ASSERT_EQ(parsed.error, "") << c.script;
    const std::vector<KeyPress> keys = Decoded(parsed.steps);
    ASSERT_EQ(keys.size(), 1u) << c.script;
    EXPECT_EQ(keys[0].character, c.character) << c.script;
    EXPECT_EQ(keys[0].key_code, c.key_code) << c.script;
    EXPECT_EQ(keys[0].make_code, c.make_code) << c.script;
  }
}

TEST(HeadlessKeys, ScriptsAreKeysInOrderWithWaitsAndRefuseWhatTheyCannotSay) {
  const ParsedKeys parsed = ParseKeys("1<wait:144><Enter>");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.steps.size(), 3u);
  EXPECT_EQ(parsed.steps[0].bytes, "1");
  EXPECT_EQ(parsed.steps[1].bytes, "");
  EXPECT_EQ(parsed.steps[1].wait_ticks, 144);
  EXPECT_EQ(parsed.steps[2].bytes, "\r");
  for (const char* bad : {"<Enter", "<Foo>", "<wait:>", "<wait:x>", "<wait:1234567890>", "<X-F2>", "<S-Enter>"}) {
    EXPECT_NE(ParseKeys(bad).error, "") << bad;
  }
}

TEST(HeadlessScreen, TextIsTheRowsAndJsonEveryCell) {
  TextScreen screen(nullptr);
  screen.OpenScreen(80, {1, 1});
  screen.SetColour(20, 1);  // red, blinking, on blue
  screen.MoveCursor(2, 3);
  screen.PutText("A\xC9\"");  // A, the double frame's corner, a quote
  const std::string text = ScreenText(screen);
  EXPECT_EQ(text.substr(0, 10), "\n  A\u2554\"\n\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  const std::string json = ScreenJson(screen);
  EXPECT_NE(json.find(R"({"glyph":"A","fg":4,"bg":1,"blink":true})"), std::string::npos);
  EXPECT_NE(json.find(R"({"glyph":"\"","fg":4,"bg":1,"blink":true})"), std::string::npos);
  EXPECT_NE(json.find(R"("cursor":{"row":2,"column":6,"visible":false})"), std::string::npos);
}

}  // namespace
}  // namespace mkd
