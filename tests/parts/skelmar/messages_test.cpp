/*
 * These tests cover the codec between Pulsar frames and tunnel messages. unwrap_from_pulsar reads
 * a consumer frame whose payload member holds base64 of a JSON message tagged by "type".
 * wrap_for_pulsar and ResponseFrameWriter build producer frames the other way. The writer and
 * wrapper are checked byte for byte against a frame made in separate steps: encode the body,
 * serialise the message, base64 that text and wrap it with its context. Round trips feed a
 * producer frame back through the reader after appending a messageId.
 */
#include "parts/skelmar/messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.hpp"

namespace velmora::parts::skelmar {
namespace {

// The payload is base64 text and so needs no JSON escaping, but message_id is pasted in raw, so
// callers pass only ids without quotes or backslashes.
std::string frame_of(const std::string& payload_json, const std::string& message_id = "m-1") {
  return R"({"payload":")" + base64::encode(payload_json) + R"(","messageId":")" + message_id + R"("})";
}

const std::string good_request =
    R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:1","method":"GET",)"
    R"("path":"/x","headers":{"Accept":"*/*"},"body":"aGk="})";

// Together the cases show that member order does not matter for the tag. An absent body and a null
// body both read as nullopt, and an unknown member such as timeout is ignored.
TEST(UnwrapFromPulsar, ReadsRequestsWhereverTheTagStands) {
  const struct {
    const char* name;
    std::string payload;
    std::optional<std::string> body;
  } cases[] = {
      {"tag first", good_request, "aGk="},
      {"tag last",
       R"({"request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:1","method":"GET","path":"/x",)"
       R"("headers":{"Accept":"*/*"},"body":"aGk=","type":"request"})",
       "aGk="},
      {"no body",
       R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:1","method":"GET",)"
       R"("path":"/x","headers":{"Accept":"*/*"}})",
       std::nullopt},
      {"null body and an extra member",
       R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://127.0.0.1:1","method":"GET",)"
       R"("path":"/x","headers":{"Accept":"*/*"},"body":null,"timeout":30})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = unwrap_from_pulsar(frame_of(c.payload, "id-7"));
    // The streamed error text is only evaluated when the expectation fails, so read.error() is
    // never called on a success. continue is used instead of ASSERT so the remaining cases still
    // run.
    EXPECT_TRUE(read) << read.error().text;
    if (!read) continue;
    EXPECT_EQ(read->message_id, "id-7");
    const auto* request = std::get_if<TunnelMessage::Request>(&read->message.value);
    EXPECT_NE(request, nullptr);
    if (request == nullptr) continue;
    EXPECT_EQ(request->request_id, "r1");
    EXPECT_EQ(request->forward_url, "http://127.0.0.1:1");
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/x");
    EXPECT_EQ(request->headers, (HeaderMap{{"Accept", "*/*"}}));
    EXPECT_EQ(request->body, c.body);
  }
}

TEST(UnwrapFromPulsar, ReadsResponses) {
  auto read = unwrap_from_pulsar(
      frame_of(R"({"status":204,"type":"response","request_id":"r2","headers":{},"body":null})"));
  ASSERT_TRUE(read) << read.error().text;
  const auto* response = std::get_if<TunnelMessage::Response>(&read->message.value);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->request_id, "r2");
  EXPECT_FALSE(response->body);
}

// Each frame breaks more than one rule where possible, so the expected text shows which check runs
// first. For example, a missing messageId is reported before the bad base64 payload is ever
// decoded.
TEST(UnwrapFromPulsar, GivesTheFirstFailure) {
  const std::string payload_b64 = base64::encode(good_request);
  // A length that leaves one byte over, so that its base64 ends in "==".
  std::string padded_request = good_request;
  while (padded_request.size() % 3 != 1) padded_request += ' ';
  // A remainder of one byte encodes to two characters plus "==". Cutting those two characters
  // leaves a length that is not a multiple of four.
  const std::string padded_b64 = base64::encode(padded_request);
  const struct {
    const char* name;
    std::string frame;
    std::string error;  // without the position suffix where one follows
  } cases[] = {
      {"message id missing, payload not even base64", R"({"payload":"%%%"})", "missing field `messageId`"},
      {"payload repeated", R"({"payload":"","payload":"","messageId":"m"})", "duplicate field `payload`"},
      {"frame not an object", R"("text")", "invalid type: string \"text\", expected struct PulsarConsumerMessage"},
      {"text after the frame", R"({"payload":"","messageId":"m"} x)", "trailing characters"},
      {"trailing line break in the payload", R"({"payload":")" + payload_b64 + R"(\n","messageId":"m"})",
       "Invalid byte 10, offset " + std::to_string(payload_b64.size()) + "."},
      {"padding missing", R"({"payload":")" + padded_b64.substr(0, padded_b64.size() - 2) + R"(","messageId":"m"})",
       "Invalid padding"},
      {"capitalised tag", frame_of(R"({"type":"Request"})"),
       "unknown variant `Request`, expected `request` or `response`"},
      {"tag not a string", frame_of(R"({"type":1})"), "invalid type: integer `1`, expected variant identifier"},
      {"tag missing", frame_of(R"({"request_id":"r"})"), "missing field `type`"},
      {"message not an object", frame_of("[]"), "invalid type: sequence, expected internally tagged enum TunnelMessage"},
      {"guid missing",
       frame_of(R"({"type":"request","request_id":"r1","forward_url":"u","method":"GET","path":"/","headers":{}})"),
       "missing field `guid`"},
      {"numeric header value",
       frame_of(R"({"type":"request","request_id":"r1","guid":"g","forward_url":"u","method":"GET","path":"/",)"
                R"("headers":{"X-N":5}})"),
       "invalid type: integer `5`, expected a string"},
      {"request field repeated",
       frame_of(R"({"type":"request","path":"/","path":"/","request_id":"r1"})"), "duplicate field `path`"},
      {"status beyond 16 bits",
       frame_of(R"({"type":"response","request_id":"r","status":70000,"headers":{}})"),
       "invalid value: integer `70000`, expected u16"},
      {"payload not JSON", frame_of(R"({"type":"request")"), "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = unwrap_from_pulsar(c.frame);
    EXPECT_FALSE(read);
    if (read) continue;
    // Only the prefix is compared, because some messages carry a position suffix that depends on
    // the input.
    EXPECT_EQ(read.error().text.substr(0, c.error.size()), c.error) << read.error().text;
  }
}

TEST(WrapForPulsar, WritesTheProducerFrameAroundTheBase64Message) {
  TunnelMessage message{TunnelMessage::Response{"r\"1", 200, {{"content-type", "text/plain"}}, std::nullopt}};
  const auto frame = wrap_for_pulsar(message, "r\"1");
  // The context contains a quote, so a parse here shows it was escaped rather than copied raw.
  const auto parsed = nlohmann::json::parse(frame);  // still valid JSON despite the quote
  EXPECT_EQ(frame.substr(0, 12), R"({"payload":")");
  EXPECT_NE(frame.find(R"(","context":"r\"1"})"), std::string::npos) << frame;
  // The frame must hold exactly two members: payload first and context last.
  ASSERT_EQ(parsed.size(), 2U);
  const auto inner = base64::decode(parsed.at("payload").get<std::string>());
  ASSERT_TRUE(inner);
  // The inner text fixes member order as type, request_id, status, headers, body, and writes a
  // missing body as null.
  EXPECT_EQ(*inner,
            R"({"type":"response","request_id":"r\"1","status":200,"headers":{"content-type":"text/plain"},)"
            R"("body":null})");
}

TEST(WrapForPulsar, RoundTripsEveryFieldThroughTheReader) {
  // The id holds a line break and a control byte, and one header holds a tab and a backslash, so
  // JSON escaping is exercised in both directions.
  TunnelMessage::Response response{"id\n\x01", 502, {{"a", "1"}, {"b", "\t\\"}}, base64::encode("body")};
  const auto frame = wrap_for_pulsar(TunnelMessage{response}, "ctx");
  // A producer frame has the consumer message's payload member; give it an id to read it back.
  auto read = unwrap_from_pulsar(frame.substr(0, frame.size() - 1) + R"(,"messageId":"m"})");
  ASSERT_TRUE(read) << read.error().text;
  const auto& back = std::get<TunnelMessage::Response>(read->message.value);
  EXPECT_EQ(back.request_id, response.request_id);
  EXPECT_EQ(back.status, 502);
  EXPECT_EQ(back.headers, response.headers);
  EXPECT_EQ(back.body, response.body);
}

// The frame as it was always made: the message text, its base64, and the frame written around both.
std::string frame_made_in_steps(const TunnelMessage::Response& response, const std::string& body,
                                const std::string& context) {
  auto with_body = response;
  // An empty body leaves body as nullopt, so it is written as null rather than as an empty string.
  if (!body.empty()) with_body.body = base64::encode(body);
  return PulsarProducerMessage{base64::encode(to_json_text(TunnelMessage{with_body})), context}.to_text();
}

std::string body_of(std::size_t length) {
  std::string out(length, '\0');
  // This yields deterministic binary bytes. The i / 251 term shifts the sequence every 251 bytes,
  // so it is not a plain cycle of 256.
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  return out;
}

// Lengths around the groups of three of both layers of base64 and around the pieces the body arrives in, the
// id and header values with characters that JSON escapes.
TEST(ResponseFrameWriter, WritesTheFrameOfTheWholeBodyByteForByte) {
  const TunnelMessage::Response response{
      "r\"1\\", 200, {{"content-type", "text/plain"}, {"x-odd", "a\tb\"c"}}, std::nullopt};
  const std::string context = "r\"1\\";
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 20; ++length) lengths.push_back(length);
  // These lengths sit one below, at and one above multiples of 3072 and 9216, plus a large odd
  // length. That is where carried remainders between pieces matter.
  for (const std::size_t length : {3071U, 3072U, 3073U, 9215U, 9216U, 9217U, 65'536U, 1'000'003U}) {
    lengths.push_back(length);
  }
  for (const auto length : lengths) {
    const auto body = body_of(length);
    const auto expected = frame_made_in_steps(response, body, context);
    for (const std::size_t piece : {1U, 2U, 1000U, 3072U, 65'536U}) {
      // Tiny pieces are skipped for long bodies to bound run time. A 1,000,003-byte body in pieces
      // of 1 would take a million calls per writer.
      if (length > 10'000 && piece < 1000) continue;
      SCOPED_TRACE(::testing::Message() << length << " bytes in pieces of " << piece);
      // Sized up front as a Content-Length allows, and grown from nothing as a chunked body needs.
      for (const std::size_t expected_length : {expected.size(), std::size_t{0}}) {
        ResponseFrameWriter writer(response, context);
        // frame_length must predict the final size from the body length alone, before any body is
        // added.
        EXPECT_EQ(writer.frame_length(length), expected.size());
        writer.reserve(expected_length, expected.size());
        for (std::size_t at = 0; at < length; at += piece) writer.add_body(std::string_view(body).substr(at, piece));
        // A trailing empty piece must leave the frame unchanged.
        writer.add_body("");
        const auto frame = std::move(writer).finish();
        EXPECT_EQ(frame, expected);
        // Spare capacity may be at most a sixteenth of the size. For a 1,600,000-byte frame, that
        // allows at most 100,000 unused bytes, even when grown from zero.
        EXPECT_LE(frame.capacity() - frame.size(), frame.size() / 16);
      }
    }
  }
}

TEST(ResponseFrameWriter, WritesAnEmptyBodyAsNullAndGivesUpWhenAbandoned) {
  const TunnelMessage::Response response{"rid", 204, {}, std::nullopt};
  ResponseFrameWriter empty(response, "rid");
  empty.add_body("");
  // A writer fed only an empty piece must match the plain wrapper for a message whose body is
  // null.
  EXPECT_EQ(std::move(empty).finish(), wrap_for_pulsar(TunnelMessage{response}, "rid"));

  ResponseFrameWriter abandoned(response, "rid");
  abandoned.add_body("some");
  // Once abandoned, later pieces are ignored and finish yields an empty string.
  abandoned.abandon();
  abandoned.add_body("more");
  EXPECT_EQ(std::move(abandoned).finish(), "");
}

TEST(WrapForPulsar, WritesTheFrameItAlwaysMade) {
  const TunnelMessage::Response response{"id\n\x01", 502, {{"a", "1"}, {"b", "\t\\"}}, std::nullopt};
  // Lengths 1 to 5 cover every remainder modulo 3 of the body, and 100,001 covers a large body.
  for (const std::size_t length : {0U, 1U, 2U, 3U, 4U, 5U, 100'001U}) {
    SCOPED_TRACE(length);
    auto with_body = response;
    const auto body = body_of(length);
    if (length > 0) with_body.body = base64::encode(body);
    EXPECT_EQ(wrap_for_pulsar(TunnelMessage{with_body}, "c\"x"), frame_made_in_steps(response, body, "c\"x"));
  }
  // Requests go through the same stepwise construction, so both message kinds are pinned.
  const TunnelMessage request{TunnelMessage::Request{"r", "g", "http://h", "GET", "/", {{"k", "v"}}, "aGk="}};
  const auto in_steps = PulsarProducerMessage{base64::encode(to_json_text(request)), "r"}.to_text();
  EXPECT_EQ(wrap_for_pulsar(request, "r"), in_steps);
}

TEST(PulsarConsumerAck, IsCompactAndEscaped) {
  // The ack is a single compact object, and quotes and backslashes in the id are escaped.
  EXPECT_EQ(PulsarConsumerAck{"CAAQAw=="}.to_text(), R"({"messageId":"CAAQAw=="})");
  EXPECT_EQ(PulsarConsumerAck{"a\"b\\"}.to_text(), R"({"messageId":"a\"b\\"})");
}

}  // namespace
}  // namespace velmora::parts::skelmar
