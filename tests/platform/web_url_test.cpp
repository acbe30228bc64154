/*
 * Tests parse_web, which gives the serialized URL or an error, and append_query_pairs, which adds
 * form-encoded key=value pairs to a URL's query.
 */
#include "platform/url/web_url.hpp"

#include <gtest/gtest.h>

namespace velmora::url {
namespace {

TEST(WebUrl, ReadsTheTextAsTheUrlStandardDoes) {
  // Per the rows, the scheme is lowercased and an empty path becomes "/". Surrounding controls and
  // blanks are stripped, backslashes act as slashes, and dot segments are resolved,
  // percent-encoded ones too. Bytes outside each part's allowed set are percent-encoded, while
  // malformed escapes stay.
  const std::pair<const char*, const char*> rows[] = {
      {"wss://h.example", "wss://h.example/"},
      {"HTTPS://h.example:8443/a", "https://h.example:8443/a"},
      {" \x01wss://h.example/a \t", "wss://h.example/a"},
      {"wss:\\\\h.example\\a\\b", "wss://h.example/a/b"},
      {"ws://h.example?q", "ws://h.example/?q"},
      {"ws://h.example#f", "ws://h.example/#f"},
      {"ws://h.example/a/..", "ws://h.example/"},
      {"ws://h.example/a/.", "ws://h.example/a/"},
      {"ws://h.example/a/%2E/b/%2e%2E/c", "ws://h.example/a/c"},
      {"ws://h.example/%zz%/a b", "ws://h.example/%zz%/a%20b"},
      {"ws://h.example/p?a b\"#<>'`{}", "ws://h.example/p?a%20b%22#%3C%3E'%60{}"},
      {"ws://h.example/p?x#a b\"<>`#", "ws://h.example/p?x#a%20b%22%3C%3E%60#"},
      {"ws://h.example/\x7f\xc3\xa9", "ws://h.example/%7F%C3%A9"},
  };
  for (const auto& [text, url] : rows) {
    SCOPED_TRACE(text);
    const auto parsed = parse_web(text);
    EXPECT_TRUE(parsed) << parsed.error();
    if (!parsed) continue;
    EXPECT_EQ(*parsed, url);
  }
  // Rejected cases: empty text, no scheme, a non-web scheme, an empty host, a space in the host
  // and a non-numeric port.
  for (const char* bad : {"", "h.example/a", "file:///etc/passwd", "wss://", "wss://h example/", "wss://h:port/"}) {
    EXPECT_FALSE(parse_web(bad)) << bad;
  }
}

TEST(WebUrl, AppendsFormEncodedPairsBeforeTheFragment) {
  const QueryPair pairs[] = {{"a b", "1+2"}, {"t", "~\xc3\xa9*"}};
  // A space becomes '+', while '+' and '~' are percent-encoded and '*' stays. New pairs join
  // existing ones with '&', an empty trailing '?' is reused, and the fragment keeps its place
  // after the query.
  EXPECT_EQ(append_query_pairs("ws://h/p", pairs), "ws://h/p?a+b=1%2B2&t=%7E%C3%A9*");
  EXPECT_EQ(append_query_pairs("ws://h/p?x=1", pairs), "ws://h/p?x=1&a+b=1%2B2&t=%7E%C3%A9*");
  EXPECT_EQ(append_query_pairs("ws://h/p?", pairs), "ws://h/p?a+b=1%2B2&t=%7E%C3%A9*");
  EXPECT_EQ(append_query_pairs("ws://h/p?x#f?g", pairs), "ws://h/p?x&a+b=1%2B2&t=%7E%C3%A9*#f?g");
}

}  // namespace
}  // namespace velmora::url
