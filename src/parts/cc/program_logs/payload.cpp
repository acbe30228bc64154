#include "parts/cc/program_logs/payload.hpp"

#include <fmt/format.h>


#include "platform/base64.hpp"
#include "platform/json/writer.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_logs {
namespace {
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
}

std::string ProgramLogFrame::text() const {
  // Base64 needs no escaping.
  std::string out = R"({"payload":")";
  out += payload;
  out += "\"}";
  return out;
}

std::optional<std::int64_t> unix_nanos(const rfc3339::Instant& instant) {
  // Before the epoch the fraction is borrowed from the next second up, so that the earliest representable
  // instant (-2^63 ns) does not overflow on the way to itself. All in explicit 64-bit arithmetic: `long` and
  // `time_t` are 32 bits wide on some of the devices.
  std::int64_t seconds = instant.seconds;
  auto fraction = static_cast<std::int64_t>(instant.nanoseconds);
  if (seconds < 0 && fraction > 0) {
    seconds += 1;
    fraction -= NANOS_PER_SECOND;
  }
  std::int64_t whole = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, NANOS_PER_SECOND, &whole)) return std::nullopt;
  if (__builtin_add_overflow(whole, fraction, &total)) return std::nullopt;
  return total;
}

std::string entry_json(std::string_view message, std::optional<std::int64_t> created_at) {
  std::string out = R"({"body":)";
  // A log line is text: bytes that are not UTF-8 would make the entry unreadable JSON.
  if (!utf8::is_valid(message)) {
    json::append_quoted(out, utf8::lossy(message));
  } else {
    json::append_quoted(out, message);
  }
  out += R"(,"createdAt":)";
  out += created_at ? std::to_string(*created_at) : std::string("null");
  out += '}';
  return out;
}

Result<ProgramLogFrame, std::string> create_payload(std::string_view message, std::string_view timestamp) {
  const auto instant = rfc3339::parse(timestamp);
  if (!instant) return unexpected(fmt::format("Not an RFC 3339 date and time: {}", timestamp));
  return ProgramLogFrame{base64::encode(entry_json(message, unix_nanos(*instant)))};
}

Result<ProgramLogMessage, std::string> create_message(std::string_view message, std::string_view timestamp) {
  auto frame = create_payload(message, timestamp);
  if (!frame) return unexpected(std::move(frame).error());
  return ProgramLogMessage{frame->text(), std::string(timestamp)};
}

}  // namespace velmora::parts::cc::program_logs
