#pragma once
// The program-log frame: {"payload": base64 of {"body":...,"createdAt":...}}, one WebSocket text message per
// log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel_manager/program_log_hooks.hpp"
#include "platform/result.hpp"
#include "platform/rfc3339.hpp"

namespace velmora::parts::cc::program_logs {

struct ProgramLogFrame {
  // Standard padded base64 of the entry's compact JSON.
  std::string payload;
  // The compact JSON text that goes on the wire.
  std::string text() const;
};

// A frame ready for the wire with the time of its line beside it; the channel manager delivers it.
using ProgramLogMessage = channel_manager::ProgramLogMessage;

// The instant as nanoseconds since the Unix epoch, or no value when that does not fit in a signed 64-bit count.
std::optional<std::int64_t> unix_nanos(const rfc3339::Instant& instant);

// The entry {"body":message,"createdAt":nanoseconds or null}, compact, members in byte order of their names.
std::string entry_json(std::string_view message, std::optional<std::int64_t> created_at);

// Fails with a text when `timestamp` is not an RFC 3339 date-time.
Result<ProgramLogFrame, std::string> create_payload(std::string_view message, std::string_view timestamp);

// create_payload, serialised, with the timestamp kept beside it.
Result<ProgramLogMessage, std::string> create_message(std::string_view message, std::string_view timestamp);

}  // namespace velmora::parts::cc::program_logs
