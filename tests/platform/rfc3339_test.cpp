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
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, (Instant{c.seconds, c.nanoseconds})) << c.text;
  }
}

TEST(Rfc3339, RefusesTextsThatAreNotDateTimes) {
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
  EXPECT_EQ((Instant{-1, 250000000}).unix_micros(), -750000);
}

}  // namespace
}  // namespace velmora::rfc3339
