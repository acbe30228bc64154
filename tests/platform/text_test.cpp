/*
 * Tests the ASCII-only helpers in text. Case folding and comparison change only A–Z and a–z. The
 * classifiers check each byte against the token, field-value and printable sets, and trim strips a
 * chosen set of blanks from both ends.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(Text, ComparesAsciiLettersWithoutRegardToCaseOnly) {
  EXPECT_TRUE(text::iequals("Content-Type", "content-TYPE"));
  EXPECT_TRUE(text::iequals("", ""));
  EXPECT_FALSE(text::iequals("host", "hosts"));
  EXPECT_FALSE(text::iequals("a[", "A{"));  // '[' and '{' are no letters
  EXPECT_FALSE(text::iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
  EXPECT_EQ(text::ascii_lower('Q'), 'q');
  EXPECT_EQ(text::ascii_lower('@'), '@');
  // Bytes of 0x80 and above pass through to_lower and to_upper untouched, as does the punctuation
  // next to the letter ranges.
  EXPECT_EQ(text::to_lower("Content-TYPE [@\xc3\x84]"), "content-type [@\xc3\x84]");
  EXPECT_EQ(text::to_upper("get `{z}` \xc3\xa4"), "GET `{Z}` \xc3\xa4");
}

TEST(Text, TokensFieldValuesAndPrintableTextKeepToTheirBytes) {
  // The s suffix on the NUL case builds a std::string that keeps the bytes after the NUL; a plain
  // literal would end there.
  const struct {
    std::string text;
    bool token;
    bool field_value;
    bool printable;  // printable ASCII and tabs
  } cases[] = {
      {"GET", true, true, true},
      {"X-Custom_1.!#$%&'*+^`|~", true, true, true},
      {"", false, true, true},
      {"two words", false, true, true},
      {"tab\there", false, true, true},
      {"a:b", false, true, true},
      {"line\r\nbreak", false, false, false},
      {"nul\0inside"s, false, false, false},
      {"del\x7f", false, false, false},
      {"obs-text \xe9", false, true, false},
  };
  // Per the table, the empty text is no token yet is a valid field value. A byte of 0x80 or above
  // passes as a field value but not as printable text, and CR, LF, NUL and DEL fail all three
  // checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::is_token(c.text), c.token);
    EXPECT_EQ(text::is_field_value(c.text), c.field_value);
    EXPECT_EQ(text::is_printable_text(c.text), c.printable);
  }
}

TEST(Text, TrimTakesTheChosenBlanksOffBothEndsOnly) {
  // The default set takes space, tab, CR, LF, form feed and vertical tab, and keeps the double
  // blank inside.
  EXPECT_EQ(text::trim(" \t\r\n\f\vvalue with  inner blanks \n"), "value with  inner blanks");
  EXPECT_EQ(text::trim(" \t \n"), "");
  EXPECT_EQ(text::trim(""), "");
  // With an explicit set only those characters go, so the leading \r stays because the set holds
  // just space and tab.
  EXPECT_EQ(text::trim("\r key = value \t", " \t"), "\r key = value");
}

}  // namespace
}  // namespace velmora
