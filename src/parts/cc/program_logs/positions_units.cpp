#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_target.hpp"
#include "parts/cc/program_logs/positions_file.hpp"
#include "platform/async/blocking.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using positions_file::LoadedForChange;
using SaveResult = Result<void, LogPositionsError>;

// Changes the loaded record and answers whether it is to be saved; false leaves the file as it is.
using UnitChange = std::function<bool(LogPositions&)>;

void log_save_failure(const std::string& program_id, const SaveResult& saved) {
  if (!saved) log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().text());
}

// Whatever the unit must wait on the disk for: the file made where there was none, or replaced by a new one
// synced to the disk. On the file-work thread.
SaveResult change_off_the_loop(const std::string& program_id, const UnitChange& change) {
  auto loaded = positions_file::load_for_change(program_id);
  if (!change(loaded.record)) return {};
  return positions_file::save_changed(loaded, program_id);
}

// One unit of load, change and save under the id's lock. A file that is there is read and, when the change
// keeps its length (nearly always), overwritten on the loop: a few system calls on a small cached file, as a
// line queued every few milliseconds needs. Making or replacing the file waits on the disk, which a slow card
// may make seconds: that runs on the file-work thread, while the loop goes on.
asio::awaitable<SaveResult> change_unit(std::string program_id, UnitChange change) {
  auto lock = co_await lock_log_positions(program_id);
  auto found = positions_file::load_found(program_id);
  if (!found) {
    // g++ 12 coroutine rule: see src/platform/README.md
    auto changing = async::run_file_work([&] { return change_off_the_loop(program_id, change); });
    co_return co_await std::move(changing);
  }
  if (!change(found->record)) co_return SaveResult{};
  auto text = found->record.to_json();
  if (!text) co_return unexpected(std::move(text).error());
  const std::string path = found->file->path;
  if (auto written = positions_file::save_in_place(*found, program_id, *text)) co_return std::move(*written);
  auto replacing =
      async::run_file_work([&] { return positions_file::replace_text(program_id, found->record, path, *text); });
  co_return co_await std::move(replacing);
}

// Sets the line's position in the record; false, after a DEBUG line, when its time cannot be read.
bool set_line_position(const std::string& program_id, LogPositions& record, const std::string& timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) {
    log_target.debug("Failed to parse log timestamp: {}", timestamp);
    return false;
  }
  record.last_position[program_id] = LogPositionData{*position};
  return true;
}

}  // namespace

asio::awaitable<Result<void, LogPositionsError>> modify_log_positions(std::string program_id,
                                                                      std::function<void(LogPositions&)> change) {
  auto unit = change_unit(std::move(program_id), [&change](LogPositions& record) {
    change(record);
    return true;
  });
  co_return co_await std::move(unit);
}

asio::awaitable<Result<LogPositions, LogPositionsError>> read_log_positions(std::string program_id) {
  auto lock = co_await lock_log_positions(program_id);
  if (auto existing = positions_file::load_existing(program_id)) co_return std::move(*existing);
  // A missing file is made here.
  auto loading = async::run_file_work([&program_id] { return LogPositions::load(program_id); });
  co_return co_await std::move(loading);
}

asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) co_return;
  auto unit = change_unit(program_id, [&](LogPositions& record) {
    if (const auto stored = record.get_timestamp(program_id)) {
      if (position_micros(*stored).value_or(0) <= *position_micros(*position)) return false;
    }
    record.last_position[program_id] = LogPositionData{*position};
    return true;
  });
  const auto saved = co_await std::move(unit);
  log_save_failure(program_id, saved);
}

asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) {
  auto unit =
      change_unit(program_id, [&](LogPositions& record) { return set_line_position(program_id, record, timestamp); });
  const auto saved = co_await std::move(unit);
  log_save_failure(program_id, saved);
}

asio::awaitable<void> advance_log_position(std::string program_id, std::string timestamp) {
  auto unit = change_unit(program_id, [&](LogPositions& record) {
    return !record.refresh_tailing && set_line_position(program_id, record, timestamp);
  });
  const auto saved = co_await std::move(unit);
  log_save_failure(program_id, saved);
}

}  // namespace velmora::parts::cc::program_logs
