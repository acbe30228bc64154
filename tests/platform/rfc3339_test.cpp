/*
 * Checks parse, which reads an RFC 3339 date-time into an Instant of whole Unix seconds plus
 * nanoseconds. It also checks format_utc, which writes an Instant or a system_clock time as UTC
 * with a +00:00 offset. Cases cover numeric offsets, lower-case letters, a space separator,
 * over-long fractions, times before 1970, leap days and leap seconds. Other cases cover the texts
 * parse refuses and confirm that written text parses back to the same instant.
 */
#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velmora::rfc3339 {
namespace {

TEST(Rfc3339, ReadsInstantsWithAnyOffsetAndFraction) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  };
  // Offsets are subtracted to reach UTC: 12:00+02:00 and 07:30-02:30 both give 10:00Z. Fraction
  // digits past the ninth are dropped, not rounded. A leap second 09:59:60 reads as 10:00:00.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T07:30:00-02:30", 1714557600, 0},
      {"2024-05-01t10:00:00z", 1714557600, 0},
      {"2024-05-01 10:00:00Z", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"2024-05-01T10:00:00.1234567891234Z", 1714557600, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.250Z", -1, 250000000},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"2024-05-01T09:59:60Z", 1714557600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(*parsed, (Instant{c.seconds, c.nanoseconds}));
  }
}

TEST(Rfc3339, RefusesTextsThatAreNotDateTimes) {
  // Refused: no offset, no seconds, month 13, February 29 of non-leap 2023, hour 24, minute 60, a
  // dot with no digits, an offset without a colon, an offset hour of 24, surrounding blanks, a
  // one-digit month, words and bare numbers.
  for (const char* text : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00Z", "2024-13-01T10:00:00Z",
                           "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
                           "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00+24:00",
                           "2024-05-01T10:00:00Z ", " 2024-05-01T10:00:00Z", "2024-5-01T10:00:00Z", "yesterday",
                           "1714557600"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

TEST(Rfc3339, MicrosecondsDropDigitsBelowTheMicrosecond) {
  EXPECT_EQ((Instant{1714557600, 123456789}).unix_micros(), 1714557600123456);
  // -1 s plus 0.25 s is -0.75 s, or -750000 µs: nanoseconds are added to the negative seconds.
  EXPECT_EQ((Instant{-1, 250000000}).unix_micros(), -750000);
}

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  struct Case {
    Instant instant;
    const char* text;
  };
  // The fraction is written in groups of three digits, using the fewest groups that keep it exact:
  // 120000000 ns gives .120, 123456000 gives .123456, 1 gives .000000001, and zero gives no
  // fraction.
  const Case cases[] = {
      {{1714557600, 0}, "2024-05-01T10:00:00+00:00"},
      {{1714557600, 120000000}, "2024-05-01T10:00:00.120+00:00"},
      {{1714557600, 1000000}, "2024-05-01T10:00:00.001+00:00"},
      {{1714557600, 123456000}, "2024-05-01T10:00:00.123456+00:00"},
      {{1714557600, 1000}, "2024-05-01T10:00:00.000001+00:00"},
      {{1714557600, 123456789}, "2024-05-01T10:00:00.123456789+00:00"},
      {{1714557600, 1}, "2024-05-01T10:00:00.000000001+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 250000000}, "1969-12-31T23:59:59.250+00:00"},
      {{951782400 + 86399, 0}, "2000-02-29T23:59:59+00:00"},
      {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc(c.instant), c.text);
    // What is written reads back as the same instant.
    EXPECT_EQ(parse(format_utc(c.instant)), c.instant);
  }
}

TEST(Rfc3339, WritesASystemClockTimeToTheNanosecond) {
  // The cast to system_clock::duration may be coarser than nanoseconds on some platforms, so only
  // six fraction digits are checked below.
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1714557600123456789)));
  const auto written = format_utc(time);
  const auto back = parse(written);
  ASSERT_TRUE(back) << written;
  EXPECT_EQ(back->seconds, 1714557600);
  EXPECT_EQ(written.rfind("2024-05-01T10:00:00.123456", 0), 0U) << written;
  EXPECT_TRUE(written.ends_with("+00:00")) << written;
}

}  // namespace
}  // namespace velmora::rfc3339
