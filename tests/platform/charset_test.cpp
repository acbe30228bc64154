/*
 * Checks charset_of, which finds the charset parameter of a Content-Type, and decode_body, which
 * turns a body into UTF-8 text.
 */
#include "platform/charset.hpp"

#include <gtest/gtest.h>

namespace velmora::charset {
namespace {

// Matching ignores case, quotes and spaces around '=', and skips other parameters; a type without
// the parameter gives nullopt.
TEST(Charset, FindsTheCharsetParameter) {
  struct Row {
    const char* content_type;
    std::optional<std::string> charset;
  };
  const Row rows[] = {
      {"text/plain", std::nullopt},
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;CHARSET=\"utf-8\"", "utf-8"},
      {"text/html; q=1; charset = windows-1252 ", "windows-1252"},
      {"text/plain; format=flowed", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(charset_of(row.content_type), row.charset);
  }
}

TEST(Charset, DecodesTheNamedCharsetAndFallsBackToUtf8) {
  struct Row {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // A missing or unknown charset decodes as UTF-8. Bytes invalid in the charset used, including a
  // sequence cut off at the end, become the replacement character, encoded as EF BF BD.
  const Row rows[] = {
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"text/plain; charset=utf-8", "cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"text/plain; charset=us-ascii", "high \xE9 byte", "high \xEF\xBF\xBD byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type.value_or("(none)"));
    EXPECT_EQ(decode_body(row.body, row.content_type), row.text);
  }
}

}  // namespace
}  // namespace velmora::charset
