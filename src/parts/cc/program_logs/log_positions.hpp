#pragma once
// How far each program's container log has been handed to the cloud, and whether that bookkeeping is paused:
// one small JSON file per program, "<id>.json" in Surroundings::log_positions_dir().
//
// Every load-change-save of one program's file is one unit: hold lock_log_positions(id) around it (or use
// modify_log_positions / update_log_position, which do). It is the innermost lock of the agent: take no other
// lock and wait on no network while holding it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/rfc3339.hpp"

namespace velmora::parts::cc::program_logs {

struct LogPositionData {
  // Microseconds since the Unix epoch (UTC) as plain decimal digits.
  std::string timestamp;
  friend bool operator==(const LogPositionData&, const LogPositionData&) = default;
};

struct LogPositionsError {
  std::string message;
  const std::string& text() const { return message; }
};

class LogPositions {
 public:
  std::map<std::string, LogPositionData> last_position;
  // True while the program's log channel does not answer; log streaming then holds the position still.
  bool refresh_tailing = false;

  // An empty record; touches no file. (`new` in other languages.)
  static LogPositions make_new() { return {}; }

  // Reads the id's file; a missing file is created with an empty record first. Call under the id's lock.
  static Result<LogPositions, LogPositionsError> load(std::string_view program_id);

  // Rewrites the id's whole file (directory 0750 if it has to be created, file 0640). Call under the id's lock.
  Result<void, LogPositionsError> save(std::string_view program_id) const;

  std::optional<std::string> get_timestamp(std::string_view program_id) const;

  // The file's compact JSON text.
  Result<std::string, LogPositionsError> to_json() const;
  // Reads a file's text: both members required, each once; others ignored; nothing but white space after it.
  static Result<LogPositions, LogPositionsError> from_json(std::string_view text);

  friend bool operator==(const LogPositions&, const LogPositions&) = default;
};

// Holds one program's unit of load, change and save while it lives.
class LogPositionsLock {
 public:
  struct State;
  explicit LogPositionsLock(std::shared_ptr<State> state);
  LogPositionsLock(LogPositionsLock&&) noexcept;
  LogPositionsLock& operator=(LogPositionsLock&&) noexcept;
  ~LogPositionsLock();

 private:
  std::shared_ptr<State> state_;
};

// Process-wide, one lock per program id; waiters are served in arrival order.
boost::asio::awaitable<LogPositionsLock> lock_log_positions(std::string program_id);

// Loads (an error counts as an empty record), applies `change` and saves, as one unit. Returns the save's result.
boost::asio::awaitable<Result<void, LogPositionsError>> modify_log_positions(
    std::string program_id, std::function<void(LogPositions&)> change);

// Removes the temporary files that saves cut off by the end of the process left in the positions directory.
// For the start-up, before anything saves. Blocks.
void remove_leftover_temporaries();

// Loads under the id's lock, for readers that change nothing.
boost::asio::awaitable<Result<LogPositions, LogPositionsError>> read_log_positions(std::string program_id);

// Moves the id's position to the line's time (RFC 3339) minus 60 seconds. Failures are logged at DEBUG.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp);

// As update_log_position, in the same unit, unless the program's positions are frozen (`refresh_tailing`): a
// freeze written before the unit is seen, one written after it keeps the position it finds.
boost::asio::awaitable<void> advance_log_position(std::string program_id, std::string timestamp);

// Records the position update_log_position would store for this line time, unless the stored one already stands
// there or earlier (a stored text that is not a number counts as the epoch, as log streaming reads it). For lines
// given up undelivered: the program's next tail sends them again, and a later failure never moves the position
// past an earlier one. Failures are logged at DEBUG.
boost::asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp);

// The position a line's time stands for: its UTC microseconds minus 60 seconds; no value if unparsable.
std::optional<std::string> position_for_line_time(std::string_view timestamp);

// Positions count microseconds.
inline constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

// A stored position's microseconds: a signed 64-bit decimal integer ("+" or "-" in front allowed), or no value.
std::optional<std::int64_t> position_micros(std::string_view text);

// Whether a line of this time lies strictly after the position (microseconds since the epoch).
bool is_after_position(const rfc3339::Instant& line_time, std::int64_t position_micros);

}  // namespace velmora::parts::cc::program_logs
