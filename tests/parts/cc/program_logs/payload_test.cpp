/*
 * Tests how create_payload turns a message and an RFC 3339 timestamp into a frame: a JSON object
 * whose only field, payload, holds the base64 of an entry made of the JSON-escaped body and
 * createdAt as UTC nanoseconds since the epoch. createdAt is null when the instant falls outside
 * the signed 64-bit range, yet a frame is still made. create_message yields the same frame text
 * with the timestamp kept beside it. A timestamp without a time of day or without a zone gives no
 * frame at all.
 */
#include "parts/cc/program_logs/payload.hpp"

#include <gtest/gtest.h>

#include "platform/base64.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

// Strips the base64 layer so the entry can be compared as plain JSON text; value() expects the
// payload to decode.
std::string entry_of(const ProgramLogFrame& frame) { return base64::decode(frame.payload).value(); }

TEST(ProgramLogFrame, IsThePayloadObjectWithTheBase64OfTheEntry) {
  const auto frame = create_payload("hello", "1970-01-01T00:00:01Z");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->text(), R"({"payload":"eyJib2R5IjoiaGVsbG8iLCJjcmVhdGVkQXQiOjEwMDAwMDAwMDB9"})");
  EXPECT_EQ(entry_of(*frame), R"({"body":"hello","createdAt":1000000000})");

  const auto message = create_message("hello", "1970-01-01T00:00:01Z");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, frame->text()) << "the timestamp beside the frame is not part of it";
  EXPECT_EQ(message->timestamp, "1970-01-01T00:00:01Z");
}

TEST(ProgramLogFrame, CreatedAtIsTheUtcNanosecondsOrNullOutsideTheSigned64BitRange) {
  struct Row {
    const char* timestamp;
    const char* created_at;
  };
  // The offset is applied first: 01:00:01 at +01:00 is 00:00:01 UTC, so 1000000000 ns. The 1677
  // and 2262 pairs sit one nanosecond inside and one outside the int64 range, -9223372036854775808
  // to 9223372036854775807.
  const Row rows[] = {
      {"1970-01-01T01:00:01+01:00", "1000000000"},
      {"2024-05-01T12:00:00.123456789Z", "1714564800123456789"},
      {"2024-05-01T14:00:00.5+02:00", "1714564800500000000"},
      {"1969-12-31T23:59:59.5Z", "-500000000"},
      {"1677-09-21T00:12:43.145224192Z", "-9223372036854775808"},
      {"1677-09-21T00:12:43.145224191Z", "null"},
      {"2262-04-11T23:47:16.854775807Z", "9223372036854775807"},
      {"2262-04-11T23:47:16.854775808Z", "null"},
      {"1600-01-01T00:00:00Z", "null"},
      {"9999-12-31T23:59:59.999999999Z", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timestamp);
    const auto frame = create_payload("m", row.timestamp);
    EXPECT_TRUE(frame);
    if (!frame) continue;
    EXPECT_EQ(entry_of(*frame), std::string(R"({"body":"m","createdAt":)") + row.created_at + "}");
  }
}

TEST(ProgramLogFrame, TheBodyIsTheMessageJsonEscaped) {
  struct Row {
    std::string message;
    std::string body;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"say \"hi\" \\ bye\n", R"("say \"hi\" \\ bye\n")"},
      {"tab\there\x01", R"("tab\there\u0001")"},
      {"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5", "\"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto frame = create_payload(row.message, "1970-01-01T00:00:00Z");
    EXPECT_TRUE(frame);
    if (!frame) continue;
    EXPECT_EQ(entry_of(*frame), R"({"body":)" + row.body + R"(,"createdAt":0})");
  }
}

TEST(ProgramLogFrame, AnUnreadableTimestampMakesNoFrame) {
  // A bare date and a time with neither Z nor an offset are refused like plain words.
  for (const char* timestamp : {"", "yesterday", "2024-05-01", "2024-05-01T12:00:00"}) {
    SCOPED_TRACE(timestamp);
    EXPECT_FALSE(create_payload("m", timestamp));
    EXPECT_FALSE(create_message("m", timestamp));
  }
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs
