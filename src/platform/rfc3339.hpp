#pragma once
// RFC 3339 date-times ("2024-05-01T12:00:00.123456789+02:00"): any offset, fractions to nanoseconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rfc3339 {

// An instant as seconds since the Unix epoch (floored, so negative before 1970) and the nanoseconds past them.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  // Whole seconds times 1,000,000 plus the microseconds of the fraction.
  std::int64_t unix_micros() const { return seconds * 1'000'000 + nanoseconds / 1'000; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Accepts "T", "t" or a blank between date and time, and "Z", "z" or "+hh:mm"/"-hh:mm" as offset. Fraction
// digits past the ninth are read and dropped. A leap second (:60) counts as the first second of the next minute.
std::optional<Instant> parse(std::string_view text);

// The instant in UTC, "2024-05-01T10:00:00.120+00:00": the offset always "+00:00", the fraction only when it is
// not zero, with 3, 6 or 9 digits (as few as hold it exactly). Years 0 to 9999.
std::string format_utc(const Instant& instant);
std::string format_utc(std::chrono::system_clock::time_point time);

}  // namespace velmora::rfc3339
