/*
 * Checks that to_text renders a JSON value as compact text, or returns an error naming where a
 * string that is not valid UTF-8 sits. The error names the whole document, a backquoted path of
 * member names and array indexes, or the object holding a bad member name, followed by the
 * library's own description of the bad bytes. The ordered_json cases show the same behaviour for
 * both JSON types.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::json {
namespace {

TEST(JsonToText, WritesCompactTextOrSaysWhichStringIsNotUtf8) {
  // nlohmann::json keeps object members sorted, so "a" is written before "b" whatever order they
  // were given in. {"x", nullptr} has no key-value pairs, so it becomes a two-element array rather
  // than an object.
  EXPECT_EQ(*to_text(nlohmann::json{{"b", 1}, {"a", {"x", nullptr}}}), R"({"a":["x",null],"b":1})");
  // ordered_json keeps insertion order, and the non-ASCII character is written as raw UTF-8 rather
  // than escaped.
  EXPECT_EQ(*to_text(nlohmann::ordered_json{{"b", 1}, {"a", "caf\u00e9"}}), R"({"b":1,"a":"café"})");

  const struct {
    const char* name;
    nlohmann::json value;
    const char* error;
  } rows[] = {
      {"the document", "a\xff", "the document is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"a member", {{"ok", "x"}, {"secret", "s\xe2\x82"}},
       "`secret` is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"nested in arrays", {{"items", {"fine", {{"name", "\xc0\xaf"}}}}},
       "`items[1].name` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a member name", {{"outer", {{"k\xed\xa0\x80", 1}}}},
       "a member name in `outer` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"a member name of the document", {{"\xff", 1}},
       "a member name in the document is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = to_text(row.value);
    EXPECT_FALSE(text);
    // Stops here when to_text unexpectedly succeeded, so error() is never read from a result that
    // holds text.
    if (text) continue;
    EXPECT_EQ(text.error(), row.error);
  }
  const auto ordered = to_text(nlohmann::ordered_json{{"z", 1}, {"a", {"\xff"}}});
  ASSERT_FALSE(ordered);
  // The reported index counts bytes within the bad string itself, not within the document.
  EXPECT_EQ(ordered.error(), "`a[0]` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace velmora::json
