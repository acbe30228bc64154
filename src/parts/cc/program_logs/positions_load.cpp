#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "parts/cc/program_logs/positions_cache.hpp"
#include "parts/cc/program_logs/positions_file.hpp"
#include "parts/program_id.hpp"
#include "parts/surroundings.hpp"
#include "platform/os_error.hpp"

namespace velmora::parts::cc::program_logs {
namespace positions_file {
namespace {

constexpr std::size_t IO_BUFFER_SIZE = 8 * 1024;
constexpr std::string_view FILE_SUFFIX = ".json";
// Content up to this length is written in one piece of one disk sector.
constexpr std::size_t SAME_LENGTH_LIMIT = 512;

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

// The record in the opened file, read to its end through the buffer.
Result<LogPositions, LogPositionsError> read_opened(const fd_io::UniqueFd& file, const std::string& path,
                                                    std::string_view program_id) {
  std::string text;
  std::array<char, IO_BUFFER_SIZE> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("Cannot read log positions file", path, errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return positions_cache::record_from_text(program_id, text);
}

}  // namespace

LogPositionsError os_error(std::string_view what, std::string_view path, int error) {
  return {fmt::format("{} '{}': {}", what, path, os_error_text(error))};
}

Result<std::string, LogPositionsError> file_for(std::string_view program_id) {
  if (!is_valid_program_id(program_id)) {
    return unexpected(
        LogPositionsError{fmt::format("Refused program id {:?}: it must be one file-name component", program_id)});
  }
  // Paths are plain text here: a line queued every few milliseconds looks its file up twice, and a path object
  // would split and copy its components each time.
  const std::string directory = surroundings()->log_positions_dir_text();
  std::string path;
  path.reserve(directory.size() + 1 + program_id.size() + FILE_SUFFIX.size());
  path.append(directory).append("/").append(program_id).append(FILE_SUFFIX);
  return path;
}

std::optional<OpenFile> open_small_regular(std::string path) {
  OpenFile file{std::move(path), {}, {}};
  file.fd = fd_io::UniqueFd(::open(file.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file.fd) return std::nullopt;
  if (::fstat(file.fd.get(), &file.metadata) != 0 || !S_ISREG(file.metadata.st_mode) ||
      static_cast<std::uint64_t>(file.metadata.st_size) > SAME_LENGTH_LIMIT) {
    return std::nullopt;
  }
  return file;
}

std::optional<LoadedForChange> load_found(std::string_view program_id) {
  auto path = file_for(program_id);
  if (!path) return std::nullopt;
  auto file = open_small_regular(std::move(*path));
  if (!file) return std::nullopt;
  auto text = read_small(*file);
  if (!text) return std::nullopt;
  auto record = positions_cache::record_from_text(program_id, *text);
  return LoadedForChange{record ? std::move(*record) : LogPositions::make_new(), std::move(file)};
}

LoadedForChange load_for_change(std::string_view program_id) {
  if (auto found = load_found(program_id)) return std::move(*found);
  auto loaded = LogPositions::load(program_id);
  return {loaded ? std::move(*loaded) : LogPositions::make_new(), std::nullopt};
}

std::optional<Result<LogPositions, LogPositionsError>> load_existing(std::string_view program_id) {
  auto path = file_for(program_id);
  if (!path) return unexpected(std::move(path).error());
  fd_io::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  return read_opened(file, *path, program_id);
}

}  // namespace positions_file

Result<LogPositions, LogPositionsError> LogPositions::load(std::string_view program_id) {
  auto path = positions_file::file_for(program_id);
  if (!path) return unexpected(std::move(path).error());

  // Opened first: a file that opens is there, and its metadata need not be asked for. Only an open that fails
  // asks, so that a missing file is told from one that cannot be opened.
  fd_io::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    const int open_error = errno;
    struct stat metadata {};
    if (::stat(path->c_str(), &metadata) != 0) {
      LogPositions fresh;
      auto saved = fresh.save(program_id);
      if (!saved) return unexpected(std::move(saved.error()));
      return fresh;
    }
    return unexpected(positions_file::os_error("Cannot open log positions file", *path, open_error));
  }
  return positions_file::read_opened(file, *path, program_id);
}

}  // namespace velmora::parts::cc::program_logs
