// NextField and TextEquals on the entry line.
#include "line_editor.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace mkd
