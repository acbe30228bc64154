#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

constexpr std::int64_t micros_per_second = 1'000'000;
constexpr std::int64_t nanos_per_micro = 1'000;
constexpr std::int64_t line_time_offset_micros = 60 * micros_per_second;

}  // namespace

std::optional<std::string> position_for_line_time(std::string_view timestamp) {
  const auto instant = rfc3339::parse(timestamp);
  if (!instant) return std::nullopt;
  return std::to_string(instant->unix_micros() - line_time_offset_micros);
}

std::optional<std::int64_t> position_micros(std::string_view text) {
  // from_chars takes a leading "-" but no "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_after_position(const rfc3339::Instant& line_time, std::int64_t position_micros) {
  // Floored, so that a position before 1970 splits into seconds and a fraction as an instant does.
  std::int64_t seconds = position_micros / micros_per_second;
  std::int64_t micros = position_micros % micros_per_second;
  if (micros < 0) {
    seconds -= 1;
    micros += micros_per_second;
  }
  if (line_time.seconds != seconds) return line_time.seconds > seconds;
  return static_cast<std::int64_t>(line_time.nanoseconds) > micros * nanos_per_micro;
}

}  // namespace velmora::parts::cc::program_logs
