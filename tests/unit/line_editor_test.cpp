// The entry line's editor as key scripts, the soft-key texts that function
// keys type, and NextField and TextEquals on the line.
#include "core/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pc_keys.h"

namespace mkd {
namespace {

InputLine LineOf(TextView text) {
  InputLine line;
  line.length = text.size();
  std::copy(text.begin(), text.end(), line.chars.begin());
  return line;
}

TEST(NextFieldTest, FirstFieldOfTheLine) {
  struct Case {
    TextView typed;
    TextView field;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t3", "3"},          // leading blanks and tabs skipped
      {"3 ", "3 "},           // trailing blanks kept
      {"03", "03"},
      {"3,7", "3"},
      {"3 ,7", "3 "},
      {"\"3\"", "3"},
      {"\"3\"  , 4", "3"},
      {"\" 3,4 \"", " 3,4 "},  // commas and blanks inside quotes belong to the field
      {"\"\"", ""},
      {"\"", ""},             // a lone quote at the end gives the empty text
      {",3", ""},
      {"a\"b", "a\"b"},       // a quote inside an unquoted field is ordinary
      {"\"abc", "abc"},       // unclosed: runs to the end of the line
      {"1234", "1234"},
  };
  // clang-format on
  for (const Case& c : cases) {
    InputLine line = LineOf(c.typed);
    EXPECT_EQ(NextField(line), c.field) << "typed [" << c.typed << "]";
  }
}

TEST(NextFieldTest, SuccessiveFieldsStepOverOneCommaEach) {
  InputLine line = LineOf(" a , \"b,c\" ,, d");
  std::vector<Text> fields;
  fields.reserve(5);
  for (int i = 0; i < 5; ++i) fields.push_back(NextField(line));
  EXPECT_EQ(fields, (std::vector<Text>{"a ", "b,c", "", "d", ""}));
  EXPECT_EQ(line.next, line.length);
}

TEST(TextEqualsTest, SameLengthAndSameBytesOnly) {
  EXPECT_TRUE(TextEquals("3", "3"));
  EXPECT_TRUE(TextEquals("", ""));
  EXPECT_FALSE(TextEquals("3 ", "3"));
  EXPECT_FALSE(TextEquals("a", "A"));
  EXPECT_FALSE(TextEquals("", "3"));
  EXPECT_TRUE(TextEquals(TextView("\0x", 2), TextView("\0x", 2)));
  EXPECT_FALSE(TextEquals(TextView("\0x", 2), TextView("\0y", 2)));
}

// A key script: typed characters, with '<' for Left, '#' for Backspace, '!'
// for Esc and '^' for Ctrl+A (a control character the line ignores).
std::vector<KeyPress> Script(TextView keys) {
  std::vector<KeyPress> out;
  for (const char c : keys) {
    KeyPress k;
    switch (c) {
      case '<':
        k.key_code = 0x4B;
        k.make_code = 0x4B;
        break;
      case '#':
        k.character = 8;
        k.key_code = 0x0E;
        break;
      case '!':
        k.character = 27;
        k.key_code = 0x01;
        break;
      case '^':
        k.character = 1;
        k.key_code = 0x1E;
        break;
      case '\r':
        k.character = 13;
        k.key_code = 0x1C;
        break;
      default: k.character = static_cast<std::uint8_t>(c); break;
    }
    out.push_back(k);
  }
  return out;
}

// Runs `keys` through an editor; what it asked of the screen, in order,
// with each erasure as "~".
struct Edited {
  Text line;
  Text screen;
  bool done = false;
  std::size_t keys_taken = 0;
};
Edited Edit(const std::vector<KeyPress>& keys) {
  InputLine line;
  LineEditor editor(line);
  Edited out;
  for (const KeyPress& key : keys) {
    ++out.keys_taken;
    const LineEditor::Step step = editor.Key(key);
    for (std::size_t i = 0; i < step.times; ++i) out.screen += step.text == "\x1d \x1d" ? Text("~") : Text(step.text);
    if (step.done) {
      out.done = true;
      break;
    }
  }
  out.line = Text(line.View());
  return out;
}

TEST(LineEditorTest, KeyScripts) {
  struct Case {
    TextView keys;
    TextView line;
    TextView screen;
    bool done;
  };
  // clang-format off
  const Case cases[] = {
      {"",          "",     "",        false},
      {"\r",        "",     "",        true},
      {"3\r",       "3",    "3",       true},
      {"12#3\r",    "13",   "12~3",    true},   // Backspace takes the last one back
      {"12<3\r",    "13",   "12~3",    true},   // so does Left
      {"#<\r",      "",     "",        true},   // nothing to take back: nothing shown
      {"abc!x\r",   "x",    "abc~~~x", true},   // Esc takes back every character, one erasure each
      {"!\r",       "",     "",        true},
      {"a^b\r",     "ab",   "ab",      true},   // control characters do nothing
      {"ab\rcd",    "ab",   "ab",      true},   // Enter ends the line; later keys are not taken
      {"~ \r",      "~ ",   "~ ",      true},   // 0x20 and 0x7E are the ends of what is typed
  };
  // clang-format on
  for (const Case& c : cases) {
    const Edited edited = Edit(Script(c.keys));
    EXPECT_EQ(edited.line, c.line) << c.keys;
    EXPECT_EQ(edited.screen, c.screen) << c.keys;
    EXPECT_EQ(edited.done, c.done) << c.keys;
  }
  EXPECT_EQ(Edit(Script("ab\rcd")).keys_taken, 3u);
}

TEST(LineEditorTest, TheLineHoldsAtMost255CharactersAndNothingBeyondIsEchoed) {
  const Edited edited = Edit(Script(Text(300, '7') + "\r"));
  EXPECT_EQ(edited.line, Text(255, '7'));
  EXPECT_EQ(edited.screen, Text(255, '7'));
  EXPECT_EQ(Edit(Script(Text(300, '7') + "#8\r")).line, Text(254, '7') + "8");
}

TEST(KeyTextQueueTest, AnUntrappedFunctionKeyTypesItsSoftKeyText) {
  std::array<SoftKeyText, kSoftKeySlots> texts{};
  const auto assign = [&texts](int key, TextView text) {
    SoftKeyText& t = texts[static_cast<std::size_t>(SoftKeySlot(key))];
    t.length = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), t.bytes.begin());
  };
  assign(1, "ab\rc");
  assign(31, "z");
  KeyTextQueue queue;
  KeyPress f1;
  f1.key_code = 0x3B;
  f1.make_code = 0x3B;
  KeyPress shift_f1 = f1;
  shift_f1.key_code = 0x54;  // a modified function key types nothing of its own
  KeyPress f12;
  f12.key_code = 0x86;
  f12.make_code = 0x58;
  KeyPress f2;  // no text: the key itself
  f2.key_code = 0x3C;
  f2.make_code = 0x3C;

  EXPECT_EQ(queue.Expand(f2, texts), f2);
  EXPECT_EQ(queue.Expand(shift_f1, texts), shift_f1);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Expand(f1, texts).character, 'a');
  Text rest;
  while (const std::optional<KeyPress> k = queue.Next()) rest += static_cast<char>(k->character);
  EXPECT_EQ(rest, "b\rc");
  EXPECT_EQ(queue.Expand(f12, texts).character, 'z');
  EXPECT_TRUE(queue.Empty());
  queue.Expand(f1, texts);
  queue.Clear();
  EXPECT_FALSE(queue.Next().has_value());
}

}  // namespace
}  // namespace mkd
