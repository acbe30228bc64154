/*
 * Tests the text-level helpers of the message channel. read_envelope takes messageId and payload
 * out of a JSON envelope, and decode_payload turns the payload from base64 into UTF-8 text or an
 * error string. message_ack builds the acknowledgement, and acknowledged decides whether a decoded
 * message gets one. consumer_url assembles the consumer address from a base URL, the channel, a
 * subscription name and a token, reading the joined text by URL parsing rules before appending the
 * query.
 */
#include <gtest/gtest.h>

#include <regex>

#include "parts/cc/cc_handler.hpp"

namespace velmora {
namespace {

using parts::cc::cc_handler::acknowledged;
using parts::cc::cc_handler::ApiSocketCreds;
using parts::cc::cc_handler::consumer_url;
using parts::cc::cc_handler::message_ack;
using parts::cc::cc_handler::MessageEnvelope;
using parts::cc::cc_handler::read_envelope;

TEST(MessageEnvelope, ReadsBothMembersAndIgnoresTheRest) {
  // Unknown members such as publishTime and key are ignored, and the escaped quote in messageId
  // comes back unescaped.
  const auto envelope = read_envelope(R"({"publishTime":"t","payload":"e30=","messageId":"CAE\"=","key":1})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->message_id, "CAE\"=");
  EXPECT_EQ(envelope->payload, "e30=");
  // Rejected: either member missing, a messageId that is not a string, a repeated member even with
  // the same value, text that is not JSON, and a JSON array.
  for (const char* bad : {R"({"payload":"e30="})", R"({"messageId":"m"})", R"({"messageId":1,"payload":"e30="})",
                          R"({"messageId":"m","payload":"e30=","payload":"e30="})", "not json", "[]"}) {
    EXPECT_FALSE(read_envelope(bad)) << bad;
  }
}

TEST(MessageEnvelope, DecodesThePayloadOrSaysWhyNot) {
  // Each case gives the expected text when ok is true, and otherwise the exact error message.
  const struct {
    const char* payload;
    const char* result;  // the text, or the error
    bool ok;
  } cases[] = {
      {"eyJ0eXBlIjoieCJ9", R"({"type":"x"})", true},
      {"e30", "Message envelope base64 decode error: Invalid padding", false},
      {"e30=\n", "Message envelope base64 decode error: Invalid byte 10, offset 4.", false},
      {"/w==", "Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"4oI=", "Could not convert decoded bytes to utf8: incomplete utf-8 byte sequence from index 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Padding is required, and a trailing newline is reported as an invalid byte at offset 4
    // rather than skipped. Bytes that decode but are not UTF-8 fail in a second step, with its own
    // message.
    const auto decoded = MessageEnvelope{"m", c.payload}.decode_payload();
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (decoded.has_value() != c.ok) continue;
    // Compares the value or the error, whichever the case expects; the continue above keeps
    // error() from being read on a success.
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.result);
  }
}

TEST(MessageEnvelope, AcknowledgesEveryStringTypeButRemoval) {
  // ack comes before messageId, and the id is JSON-escaped: quote, backslash and newline.
  EXPECT_EQ(message_ack("m-1"), R"({"ack":true,"messageId":"m-1"})");
  EXPECT_EQ(message_ack("a\"b\\c\n"), R"({"ack":true,"messageId":"a\"b\\c\n"})");
  // Any object with a string type is acknowledged, even an unknown type or request:remove-program
  // with a trailing space.
  for (const char* yes : {R"({"type":"deploy:advise"})", R"({"type":"no-such"})", R"({"type":"request:remove-program "})"}) {
    EXPECT_TRUE(acknowledged(yes)) << yes;
  }
  // Not acknowledged: exactly request:remove-program, a type that is not a string or is missing,
  // and text that is not a JSON object.
  for (const char* no : {R"({"type":"request:remove-program","data":["p"]})", R"({"type":7})", R"({"data":1})",
                         "not json", R"(["type"])", "3"}) {
    EXPECT_FALSE(acknowledged(no)) << no;
  }
}

TEST(MessageEnvelope, ConsumerUrlCarriesTheQueryInOrderAndANewSubscription) {
  // The token holds a space, a plus, a slash and an equals sign. In the query it is form-encoded,
  // so the space becomes + and the other three are percent-encoded.
  const ApiSocketCreds creds{"persistent://corvane/agents/cc-1", "a b+c/="};
  // The subscription segment is exactly ten ASCII letters or digits, captured so the two calls can
  // be compared.
  const std::regex form(
      R"(^wss://broker\.example/persistent://corvane/agents/cc-1/([A-Za-z0-9]{10})\?subscriptionType=Key_Shared&receiverQueueSize=50&token=a\+b%2Bc%2F%3D$)");
  std::smatch first;
  const auto one = consumer_url("wss://broker.example", creds);
  ASSERT_TRUE(one);
  ASSERT_TRUE(std::regex_match(*one, first, form)) << *one;
  const auto two = consumer_url("wss://broker.example", creds);
  ASSERT_TRUE(two);
  std::smatch second;
  ASSERT_TRUE(std::regex_match(*two, second, form)) << *two;
  // Each call without a subscription argument makes a new name, so the two captures must differ.
  EXPECT_NE(first[1].str(), second[1].str());
}

// The text base/channel/subscription is read as a browser reads an address, then the query is appended.
TEST(MessageEnvelope, ConsumerUrlReadsTheChannelByTheUrlRules) {
  const std::string query = "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok";
  // When the channel holds a ? or #, the subscription is joined on before parsing and ends up
  // inside the query or fragment. The fixed query is then joined with & or placed before the
  // fragment.
  const struct {
    const char* name;
    const char* channel;
    const char* token;
    std::string url;
  } rows[] = {
      {"plain topic", "persistent://t/ns/cc-1", "tok", "wss://b.example/persistent://t/ns/cc-1/SUB0123456?" + query},
      {"path set encoded, % kept", "a b\"<>`{}^|%41%", "tok",
       "wss://b.example/a%20b%22%3C%3E%60%7B%7D^|%41%/SUB0123456?" + query},
      {"non-ASCII as UTF-8 bytes", "caf\u00e9", "tok", "wss://b.example/caf%C3%A9/SUB0123456?" + query},
      {"dot segments resolved", "t/ns/../x/./cc", "tok", "wss://b.example/t/x/cc/SUB0123456?" + query},
      {"encoded dot segments", "t/%2E%2e/.%2E/cc/%2e", "tok", "wss://b.example/cc/SUB0123456?" + query},
      {"dot-dot past the root", "../../cc", "tok", "wss://b.example/cc/SUB0123456?" + query},
      {"backslash separates", "t\\cc", "tok", "wss://b.example/t/cc/SUB0123456?" + query},
      {"tabs and line breaks dropped", "t/\tc\nc\r", "tok", "wss://b.example/t/cc/SUB0123456?" + query},
      {"empty channel", "", "tok", "wss://b.example//SUB0123456?" + query},
      {"leading slash", "/t", "tok", "wss://b.example//t/SUB0123456?" + query},
      {"question mark starts the query", "t/cc?x=1 'y'", "tok",
       "wss://b.example/t/cc?x=1%20%27y%27/SUB0123456&" + query},
      {"hash starts the fragment", "t/cc#f g", "tok", "wss://b.example/t/cc?" + query + "#f%20g/SUB0123456"},
      {"query and fragment", "t?q#f", "tok", "wss://b.example/t?q&" + query + "#f/SUB0123456"},
      {"token form-encoded", "t", "a b+~*-._/\u00e9",
       "wss://b.example/t/SUB0123456?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2B%7E*-._%2F%C3%A9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The three-argument form takes the subscription name, so every expected URL is fixed.
    const auto url = consumer_url("wss://b.example", ApiSocketCreds{row.channel, row.token}, "SUB0123456");
    EXPECT_TRUE(url) << url.error();
    if (!url) continue;
    EXPECT_EQ(*url, row.url);
  }
  // The scheme is matched regardless of case and written in lowercase, and an explicit port is
  // kept.
  EXPECT_EQ(*consumer_url("WSS://b.example:18444", {"t", "tok"}, "S"), "wss://b.example:18444/t/S?" + query);
  // Rejected bases: empty, no scheme, a scheme such as ftp, and a host containing a space.
  for (const char* base : {"", "b.example", "ftp://b.example", "wss://b example"}) {
    EXPECT_FALSE(consumer_url(base, {"t", "tok"}, "S")) << base;
  }
}

}  // namespace
}  // namespace velmora
