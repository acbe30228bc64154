#include <gtest/gtest.h>

#include <regex>

#include "parts/cc/cc_handler.hpp"

namespace velmora {
namespace {

using namespace parts::cc::cc_handler;

TEST(MessageEnvelope, ReadsBothMembersAndIgnoresTheRest) {
  const auto envelope = read_envelope(R"({"publishTime":"t","payload":"e30=","messageId":"CAE\"=","key":1})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->message_id, "CAE\"=");
  EXPECT_EQ(envelope->payload, "e30=");
  for (const char* bad : {R"({"payload":"e30="})", R"({"messageId":"m"})", R"({"messageId":1,"payload":"e30="})",
                          R"({"messageId":"m","payload":"e30=","payload":"e30="})", "not json", "[]"}) {
    EXPECT_FALSE(read_envelope(bad)) << bad;
  }
}

TEST(MessageEnvelope, DecodesThePayloadOrSaysWhyNot) {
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
    const auto decoded = MessageEnvelope{"m", c.payload}.decode_payload();
    ASSERT_EQ(decoded.has_value(), c.ok) << c.payload;
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.result);
  }
}

TEST(MessageEnvelope, AcknowledgesEveryStringTypeButRemoval) {
  EXPECT_EQ(message_ack("m-1"), R"({"ack":true,"messageId":"m-1"})");
  EXPECT_EQ(message_ack("a\"b\\c\n"), R"({"ack":true,"messageId":"a\"b\\c\n"})");
  for (const char* yes : {R"({"type":"deploy:advise"})", R"({"type":"no-such"})", R"({"type":"request:remove-program "})"}) {
    EXPECT_TRUE(acknowledged(yes)) << yes;
  }
  for (const char* no : {R"({"type":"request:remove-program","data":["p"]})", R"({"type":7})", R"({"data":1})",
                         "not json", R"(["type"])", "3"}) {
    EXPECT_FALSE(acknowledged(no)) << no;
  }
}

TEST(MessageEnvelope, ConsumerUrlCarriesTheQueryInOrderAndANewSubscription) {
  const ApiSocketCreds creds{"persistent://corvane/agents/cc-1", "a b+c/="};
  const std::regex form(
      R"(^wss://broker\.example/persistent://corvane/agents/cc-1/([A-Za-z0-9]{10})\?subscriptionType=Key_Shared&receiverQueueSize=50&token=a\+b%2Bc%2F%3D$)");
  std::smatch first;
  const auto one = consumer_url("wss://broker.example", creds);
  ASSERT_TRUE(std::regex_match(one, first, form)) << one;
  const auto two = consumer_url("wss://broker.example", creds);
  std::smatch second;
  ASSERT_TRUE(std::regex_match(two, second, form)) << two;
  EXPECT_NE(first[1].str(), second[1].str());
}

}  // namespace
}  // namespace velmora
