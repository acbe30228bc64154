#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_target.hpp"
#include "parts/cc/program_logs/positions_file.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using positions_file::LoadedForChange;
using positions_file::load_for_change;
using positions_file::save_changed;

void log_save_failure(const std::string& program_id, const Result<void, LogPositionsError>& saved) {
  if (!saved) log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().text());
}

// Stores the line's position in the loaded record and saves it. Runs inside the program's unit.
void store_line_position(const std::string& program_id, LoadedForChange& loaded, const std::string& timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) {
    log_target.debug("Failed to parse log timestamp: {}", timestamp);
    return;
  }
  loaded.record.last_position[program_id] = LogPositionData{*position};
  log_save_failure(program_id, save_changed(loaded, program_id));
}

}  // namespace

asio::awaitable<Result<void, LogPositionsError>> modify_log_positions(std::string program_id,
                                                                      std::function<void(LogPositions&)> change) {
  auto lock = co_await lock_log_positions(program_id);
  auto loaded = load_for_change(program_id);
  change(loaded.record);
  co_return save_changed(loaded, program_id);
}

asio::awaitable<Result<LogPositions, LogPositionsError>> read_log_positions(std::string program_id) {
  auto lock = co_await lock_log_positions(program_id);
  co_return LogPositions::load(program_id);
}

asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) co_return;
  auto lock = co_await lock_log_positions(program_id);
  auto loaded = load_for_change(program_id);
  if (const auto stored = loaded.record.get_timestamp(program_id)) {
    if (position_micros(*stored).value_or(0) <= *position_micros(*position)) co_return;
  }
  loaded.record.last_position[program_id] = LogPositionData{*position};
  log_save_failure(program_id, save_changed(loaded, program_id));
}

asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) {
  auto lock = co_await lock_log_positions(program_id);
  auto loaded = load_for_change(program_id);
  store_line_position(program_id, loaded, timestamp);
}

asio::awaitable<void> advance_log_position(std::string program_id, std::string timestamp) {
  auto lock = co_await lock_log_positions(program_id);
  auto loaded = load_for_change(program_id);
  if (!loaded.record.refresh_tailing) store_line_position(program_id, loaded, timestamp);
}

}  // namespace velmora::parts::cc::program_logs
