/*
 * Tests the UTF-8 helpers. first_fault returns an empty optional for valid text and otherwise a
 * message naming the first bad sequence. lossy replaces invalid input with U+FFFD, and trim
 * removes Unicode white space from the ends only.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(Utf8, AcceptsValidTextAndNamesTheFirstFault) {
  // The valid list includes an embedded NUL, kept by the s suffix, and first_fault must report
  // nothing for each entry.
  for (const std::string& valid : {""s, "plain ascii"s, "gr\xc3\xbc\xc3\x9f"s, "\xe2\x82\xac"s, "\xf0\x9f\x98\x80"s,
                                  "\xed\x9f\xbf"s, "\xf4\x8f\xbf\xbf"s, "nul\0inside"s}) {
    EXPECT_FALSE(utf8::first_fault(valid)) << valid;
  }
  // The invalid-sequence message counts the bytes taken before the fault. In "x\xe2\x82(" the
  // sequence starts at index 1 and has 2 bytes, a lead plus one continuation, before '(' breaks
  // it. Input that ends in the middle of a sequence gets the incomplete message instead.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf0\x9f(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto error = utf8::first_fault(c.bytes);
    EXPECT_TRUE(error);
    // Skips the dereference when no fault came back; EXPECT_TRUE has already recorded the failure.
    if (!error) continue;
    EXPECT_EQ(*error, c.error);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Per the rows, bytes that could still begin a valid sequence become one replacement together,
  // as with "\xe2\x82(" giving r + "(". Once a byte is refused, each further refused byte gets its
  // own replacement, as the overlong and surrogate rows show.
  const Case cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82(", r + "("},           // a truncated sequence is one replacement
      {"\xf0\x9f\x98", r},             // also at the end
      {"\xed\xa0\x80", r + r + r},     // a surrogate: the lead byte's range refuses the second byte
      {"\xc0\xaf", r + r},              // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"ok\xc3", "ok" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8::lossy(c.bytes), c.text);
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOffBothEndsOnly) {
  struct Row {
    std::string text;
    std::string trimmed;
  };
  // Only the ends are trimmed, so the inner no-break space in the fifth row stays. A lone
  // continuation byte at the start is left alone, as is the zero-width space.
  const Row rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00A0\u2003 a b \u3000\u2029", "a b"},
      {"\u0085x\u200A", "x"},
      {"a\u00A0b", "a\u00A0b"},
      // U+200B ZERO WIDTH SPACE is not white space, nor is a lone continuation byte.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\xA0x", "\xA0x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Names the failing row's text in any failure message.
    EXPECT_EQ(utf8::trim(row.text), row.trimmed);
  }
}

}  // namespace
}  // namespace velmora
