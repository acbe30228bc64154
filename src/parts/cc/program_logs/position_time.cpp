/*
 * Turns RFC 3339 line times into stored positions (decimal microseconds, 60 seconds earlier),
 * reads that text back as a signed count, and tests a line time against a position.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

constexpr std::int64_t NANOS_PER_MICRO = 1'000;
// Example: a line at 1970-01-01T00:01:00Z gives 60000000 - 60000000, stored as "0".
constexpr std::int64_t LINE_TIME_OFFSET_MICROS = 60 * MICROS_PER_SECOND;

}  // namespace

std::optional<std::string> position_for_line_time(std::string_view timestamp) {
  const auto instant = rfc3339::parse(timestamp);
  if (!instant) return std::nullopt;
  return std::to_string(instant->unix_micros() - LINE_TIME_OFFSET_MICROS);
}

std::optional<std::int64_t> position_micros(std::string_view text) {
  // from_chars takes a leading "-" but no "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // "+-5" is refused here, since from_chars would otherwise accept the "-5" left after the plus.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters such as "12a" and values beyond 64 bits give no value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_after_position(const rfc3339::Instant& line_time, std::int64_t position_micros) {
  // Floored, so that a position before 1970 splits into seconds and a fraction as an instant does.
  std::int64_t seconds = position_micros / MICROS_PER_SECOND;
  std::int64_t micros = position_micros % MICROS_PER_SECOND;
  // Example: -1 truncates to seconds 0 and micros -1, corrected here to -1 and 999999.
  if (micros < 0) {
    seconds -= 1;
    micros += MICROS_PER_SECOND;
  }
  if (line_time.seconds != seconds) return line_time.seconds > seconds;
  return static_cast<std::int64_t>(line_time.nanoseconds) > micros * NANOS_PER_MICRO;
}

}  // namespace velmora::parts::cc::program_logs
