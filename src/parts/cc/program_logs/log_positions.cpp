#include "parts/cc/program_logs/log_positions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "parts/cc/program_logs/log_target.hpp"
#include "parts/constants.hpp"
#include "parts/program_id.hpp"
#include "platform/async/mutex.hpp"
#include "platform/fd_io.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr mode_t directory_mode = 0750;
constexpr mode_t file_mode = 0640;
constexpr mode_t file_creation_mode = 0666;
constexpr std::size_t io_buffer_size = 8 * 1024;
// Content up to this length is written in one piece of one disk sector.
constexpr std::size_t same_length_limit = 512;
constexpr std::int64_t micros_per_second = 1'000'000;
constexpr std::int64_t nanos_per_micro = 1'000;
constexpr std::int64_t line_time_offset_micros = 60 * micros_per_second;

LogPositionsError os_error(std::string_view what, std::string_view path, int error) {
  return {fmt::format("{} '{}': {}", what, path, os_error_text(error))};
}

// Paths are plain text here: a line queued every few milliseconds looks its file up twice, and a path object
// would split and copy its components each time.
std::string in_directory(std::string_view directory, std::string_view prefix, std::string_view program_id,
                         std::string_view suffix) {
  std::string path;
  path.reserve(directory.size() + 1 + prefix.size() + program_id.size() + suffix.size());
  path.append(directory).append("/").append(prefix).append(program_id).append(suffix);
  return path;
}

Result<std::string, LogPositionsError> file_for(std::string_view program_id) {
  if (!is_valid_program_id(program_id)) {
    return unexpected(
        LogPositionsError{fmt::format("Refused program id {:?}: it must be one file-name component", program_id)});
  }
  return in_directory(constants::log_positions_dir_text(), "", program_id, ".json");
}

using Fd = fd_io::UniqueFd;


LogPositionsError malformed(std::string_view detail) { return {fmt::format("Malformed log positions: {}", detail)}; }

}  // namespace

namespace {

// The record each program's file held when last read or written, with the file's text. A streamed line loads
// the text its predecessor saved, and comparing it is much cheaper than parsing it again; any other text (the
// file changed by hand, removed, damaged) is parsed as before.
class RecordCache {
 public:
  std::optional<LogPositions> find(std::string_view program_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(program_id);
    if (entry == entries_.end() || entry->second.text != text) return std::nullopt;
    return entry->second.record;
  }

  void keep(std::string_view program_id, std::string_view text, const LogPositions& record) {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(program_id);
    if (entry == entries_.end()) {
      if (entries_.size() >= max_entries) entries_.clear();
      entry = entries_.emplace(std::string(program_id), Entry{}).first;
    }
    entry->second.text.assign(text);
    entry->second.record = record;
  }

 private:
  // Far more than the programs a device runs; past it the cache starts afresh rather than grow.
  static constexpr std::size_t max_entries = 64;
  struct Entry {
    std::string text;
    LogPositions record;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

RecordCache& record_cache() {
  static RecordCache cache;
  return cache;
}

}  // namespace

constexpr auto json_record(json::Tag<LogPositionData>) {
  return json::record<LogPositionData>("struct LogPositionData", json::field("timestamp", &LogPositionData::timestamp));
}

constexpr auto json_record(json::Tag<LogPositions>) {
  return json::record<LogPositions>("struct LogPositions", json::field("last_position", &LogPositions::last_position),
                                    json::field("refresh_tailing", &LogPositions::refresh_tailing));
}

namespace {

// Process-wide locks, one per program id, kept while someone holds or awaits them.
class LockRegistry {
 public:
  std::shared_ptr<async::AsyncMutex> mutex_for(const std::string& id, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[id];
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>(executor);
      slot = mutex;
      if (locks_.size() >= prune_at_) prune();
    }
    return mutex;
  }

 private:
  void prune() {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    prune_at_ = std::max<std::size_t>(minimum_prune_at, locks_.size() * 2);
  }
  static constexpr std::size_t minimum_prune_at = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<async::AsyncMutex>> locks_;
  std::size_t prune_at_ = minimum_prune_at;
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

}  // namespace

struct LogPositionsLock::State {
  std::shared_ptr<async::AsyncMutex> mutex;  // outlives the guard below
  async::AsyncMutex::Guard guard;
};

LogPositionsLock::LogPositionsLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogPositionsLock::LogPositionsLock(LogPositionsLock&&) noexcept = default;
LogPositionsLock& LogPositionsLock::operator=(LogPositionsLock&&) noexcept = default;
LogPositionsLock::~LogPositionsLock() = default;

namespace {

// The file's text written directly, as nlohmann would write it: a line queued every few milliseconds rewrites the
// file, and building a document to print it was a good part of that work. No value when a text is not UTF-8:
// the document then says which one.
std::optional<std::string> direct_json(const LogPositions& positions) {
  std::string out = R"({"last_position":{)";
  bool first = true;
  // The map's order is the order of nlohmann's objects, sorted by key.
  for (const auto& [id, data] : positions.last_position) {
    if (!utf8::is_valid(id) || !utf8::is_valid(data.timestamp)) return std::nullopt;
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, id);
    out += R"(:{"timestamp":)";
    json::append_quoted(out, data.timestamp);
    out += '}';
  }
  out += positions.refresh_tailing ? R"(},"refresh_tailing":true})" : R"(},"refresh_tailing":false})";
  return out;
}

}  // namespace

Result<std::string, LogPositionsError> LogPositions::to_json() const {
  if (auto direct = direct_json(*this)) return std::move(*direct);
  nlohmann::json positions = nlohmann::json::object();
  for (const auto& [id, data] : last_position) positions[id] = {{"timestamp", data.timestamp}};
  const nlohmann::json document = {{"last_position", std::move(positions)}, {"refresh_tailing", refresh_tailing}};
  auto text = json::to_text(document);
  if (!text) return unexpected(LogPositionsError{fmt::format("Cannot write log positions: {}", text.error())});
  return std::move(text).value();
}

Result<LogPositions, LogPositionsError> LogPositions::from_json(std::string_view text) {
  auto record = json::from_text<LogPositions>(text);
  if (!record) return unexpected(malformed(record.error().text()));
  return std::move(record).value();
}

namespace {

Result<LogPositions, LogPositionsError> record_from_text(std::string_view program_id, std::string_view text) {
  if (auto known = record_cache().find(program_id, text)) return std::move(*known);
  auto record = LogPositions::from_json(text);
  if (record) record_cache().keep(program_id, text, *record);
  return record;
}

}  // namespace

Result<LogPositions, LogPositionsError> LogPositions::load(std::string_view program_id) {
  auto path = file_for(program_id);
  if (!path) return unexpected(std::move(path).error());

  // Opened first: a file that opens is there, and its metadata need not be asked for. Only an open that fails
  // asks, so that a missing file is told from one that cannot be opened.
  Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int open_error = errno;
    struct stat metadata {};
    if (::stat(path->c_str(), &metadata) != 0) {
      LogPositions fresh;
      auto saved = fresh.save(program_id);
      if (!saved) return unexpected(std::move(saved.error()));
      return fresh;
    }
    return unexpected(os_error("Cannot open log positions file", *path, open_error));
  }
  std::string text;
  std::array<char, io_buffer_size> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("Cannot read log positions file", *path, errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return record_from_text(program_id, text);
}

namespace {

// A program's file opened for reading and writing without following a link: only a regular file small enough
// to be overwritten in one write counts.
struct OpenFile {
  std::string path;
  Fd fd;
  struct stat metadata {};
};

std::optional<OpenFile> open_small_regular(std::string path) {
  OpenFile file{std::move(path), {}, {}};
  file.fd = Fd(::open(file.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd.get() < 0) return std::nullopt;
  if (::fstat(file.fd.get(), &file.metadata) != 0 || !S_ISREG(file.metadata.st_mode) ||
      static_cast<std::uint64_t>(file.metadata.st_size) > same_length_limit) {
    return std::nullopt;
  }
  return file;
}

// A new position is as long as the old one nearly always: then the file is overwritten where it stands, in one
// write of less than a sector, which a crash leaves either old or new. That spares the file system a new file, a
// rename, the early write-out a rename forces and the old file's release on every queued line. No value when the
// text's length is not the file's; the caller replaces the file then. The file is closed either way.
std::optional<Result<void, LogPositionsError>> overwrite_same_length(OpenFile& file, std::string_view text) {
  if (static_cast<std::uint64_t>(file.metadata.st_size) != text.size()) {
    file.fd.close();
    return std::nullopt;
  }
  if ((file.metadata.st_mode & 07777) != file_mode && ::fchmod(file.fd.get(), file_mode) != 0)
    return unexpected(os_error("Cannot set the mode of log positions file", file.path, errno));
  if (!fd_io::write_all_at(file.fd.get(), text, 0))
    return unexpected(os_error("Cannot write log positions file", file.path, errno));
  if (file.fd.close() != 0) return unexpected(os_error("Cannot write log positions file", file.path, errno));
  return Result<void, LogPositionsError>{};
}

// Saves `text`, the JSON of `record`, as the program's file at `path`: overwritten where it stands when `found`,
// the file found open there, has its length, replaced otherwise.
Result<void, LogPositionsError> save_text(std::string_view program_id, const LogPositions& record,
                                          const std::string& path, const std::string& text,
                                          std::optional<OpenFile> found) {
  // A file overwritten where it stands is proof enough that its directory is there.
  if (found) {
    if (auto overwritten = overwrite_same_length(*found, text)) {
      if (*overwritten) record_cache().keep(program_id, text, record);
      return std::move(*overwritten);
    }
  }

  const std::string directory = constants::log_positions_dir_text();
  struct stat metadata {};
  if (::stat(directory.c_str(), &metadata) != 0) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (!error) fs::permissions(directory, static_cast<fs::perms>(directory_mode), error);
    if (error) {
      return unexpected(LogPositionsError{
          fmt::format("Cannot create log positions directory '{}': {}", directory, error.message())});
    }
  }

  // The new content goes to a temporary file that replaces the old one at once, so that a crash mid-write
  // cannot leave a damaged file behind. Its name cannot be another program's file: it does not end in ".json".
  const std::string temporary = in_directory(directory, ".", program_id, ".json.tmp");
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, file_creation_mode));
  if (file.get() < 0) return unexpected(os_error("Cannot open log positions file", temporary, errno));
  const auto fail = [&](std::string_view what, std::string_view where, int error) {
    file.close();
    ::unlink(temporary.c_str());
    return unexpected(os_error(what, where, error));
  };
  if (::fchmod(file.get(), file_mode) != 0) return fail("Cannot set the mode of log positions file", temporary, errno);
  if (!fd_io::write_all(file.get(), text)) return fail("Cannot write log positions file", temporary, errno);
  if (file.close() != 0) return fail("Cannot write log positions file", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("Cannot replace log positions file", path, errno);
  record_cache().keep(program_id, text, record);
  return {};
}

}  // namespace

void remove_leftover_temporaries() {
  constexpr std::string_view temporary_suffix = ".json.tmp";
  std::error_code error;
  for (fs::directory_iterator entry(constants::log_positions_dir_text(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() > 1 + temporary_suffix.size() && name.front() == '.' && name.ends_with(temporary_suffix)) {
      std::error_code ignored;
      fs::remove(entry->path(), ignored);
    }
  }
}

Result<void, LogPositionsError> LogPositions::save(std::string_view program_id) const {
  auto path = file_for(program_id);
  if (!path) return unexpected(std::move(path).error());
  auto text = to_json();
  if (!text) return unexpected(std::move(text).error());
  return save_text(program_id, *this, *path, *text, open_small_regular(*path));
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  const auto entry = last_position.find(std::string(program_id));
  if (entry == last_position.end()) return std::nullopt;
  return entry->second.timestamp;
}

namespace {

// The record of one load-change-save unit, with the file it came from still open for the save: a line is queued
// every few milliseconds, and a load and a save apart open the file twice and read it to its end twice. Only
// a small regular file is kept open; anything else (no file yet, a link, a refused id) is loaded as usual,
// which tells those cases apart. A load error counts as an empty record, as for every writer.
struct LoadedForChange {
  LogPositions record;
  std::optional<OpenFile> file;
};

std::optional<std::string> read_small(OpenFile& file) {
  const auto size = static_cast<std::size_t>(file.metadata.st_size);
  std::string text(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(file.fd.get(), text.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return text;
}

LoadedForChange load_for_change(std::string_view program_id) {
  if (auto path = file_for(program_id)) {
    if (auto file = open_small_regular(std::move(*path))) {
      if (auto text = read_small(*file)) {
        auto record = record_from_text(program_id, *text);
        return {record ? std::move(*record) : LogPositions::make_new(), std::move(file)};
      }
    }
  }
  auto loaded = LogPositions::load(program_id);
  return {loaded ? std::move(*loaded) : LogPositions::make_new(), std::nullopt};
}

// The file still open from the load is written, or replaced when the change altered the length, without being
// looked up again.
Result<void, LogPositionsError> save_changed(LoadedForChange& loaded, std::string_view program_id) {
  if (!loaded.file) return loaded.record.save(program_id);
  auto text = loaded.record.to_json();
  if (!text) return unexpected(std::move(text).error());
  const std::string path = loaded.file->path;
  return save_text(program_id, loaded.record, path, *text, std::exchange(loaded.file, std::nullopt));
}

}  // namespace

asio::awaitable<LogPositionsLock> lock_log_positions(std::string program_id) {
  auto mutex = lock_registry().mutex_for(program_id, co_await asio::this_coro::executor);
  auto guard = co_await mutex->lock();
  co_return LogPositionsLock(std::make_shared<LogPositionsLock::State>(
      LogPositionsLock::State{std::move(mutex), std::move(guard)}));
}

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

asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) co_return;
  auto lock = co_await lock_log_positions(program_id);
  auto loaded = load_for_change(program_id);
  if (const auto stored = loaded.record.get_timestamp(program_id)) {
    if (position_micros(*stored).value_or(0) <= *position_micros(*position)) co_return;
  }
  loaded.record.last_position[program_id] = LogPositionData{*position};
  if (auto saved = save_changed(loaded, program_id); !saved) {
    log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().to_string());
  }
}

namespace {

// Stores the line's position in the loaded record and saves it. Runs inside the program's unit.
void store_line_position(const std::string& program_id, LoadedForChange& loaded, const std::string& timestamp) {
  const auto position = position_for_line_time(timestamp);
  if (!position) {
    log_target.debug("Failed to parse log timestamp: {}", timestamp);
    return;
  }
  loaded.record.last_position[program_id] = LogPositionData{*position};
  if (auto saved = save_changed(loaded, program_id); !saved) {
    log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().to_string());
  }
}

}  // namespace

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
