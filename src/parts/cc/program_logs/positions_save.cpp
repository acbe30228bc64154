#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "parts/cc/program_logs/positions_cache.hpp"
#include "parts/cc/program_logs/positions_file.hpp"
#include "parts/surroundings.hpp"
#include "platform/file/replace.hpp"

namespace velmora::parts::cc::program_logs {

namespace fs = std::filesystem;

namespace positions_file {
namespace {

constexpr mode_t DIRECTORY_MODE = 0750;
constexpr mode_t FILE_MODE = 0640;

// A new position is as long as the old one nearly always: then the file is overwritten where it stands, in one
// write of less than a sector, which a crash leaves either old or new. That spares the file system a new file, a
// rename, the early write-out a rename forces and the old file's release on every queued line. No value when the
// text's length is not the file's; the caller replaces the file then. The file is closed either way.
std::optional<Result<void, LogPositionsError>> overwrite_same_length(OpenFile& file, std::string_view text) {
  if (static_cast<std::uint64_t>(file.metadata.st_size) != text.size()) {
    file.fd.close();
    return std::nullopt;
  }
  if ((file.metadata.st_mode & 07777) != FILE_MODE && ::fchmod(file.fd.get(), FILE_MODE) != 0)
    return unexpected(os_error("Cannot set the mode of log positions file", file.path, errno));
  if (!fd_io::write_all_at(file.fd.get(), text, 0))
    return unexpected(os_error("Cannot write log positions file", file.path, errno));
  if (file.fd.close() != 0) return unexpected(os_error("Cannot write log positions file", file.path, errno));
  return Result<void, LogPositionsError>{};
}

Result<void, LogPositionsError> ensure_directory() {
  const std::string directory = surroundings()->log_positions_dir_text();
  struct stat metadata {};
  if (::stat(directory.c_str(), &metadata) == 0) return {};
  std::error_code error;
  fs::create_directories(directory, error);
  if (!error) fs::permissions(directory, static_cast<fs::perms>(DIRECTORY_MODE), error);
  if (!error) return {};
  return unexpected(
      LogPositionsError{fmt::format("Cannot create log positions directory '{}': {}", directory, error.message())});
}

// What overwrite_same_length made of the file, kept in the cache when it succeeded.
std::optional<Result<void, LogPositionsError>> overwrite_and_keep(OpenFile& file, std::string_view program_id,
                                                                  const LogPositions& record, std::string_view text) {
  auto overwritten = overwrite_same_length(file, text);
  if (overwritten && *overwritten) positions_cache::keep(program_id, text, record);
  return overwritten;
}

}  // namespace

Result<void, LogPositionsError> replace_text(std::string_view program_id, const LogPositions& record,
                                             const std::string& path, const std::string& text) {
  if (auto directory = ensure_directory(); !directory) return directory;
  // Replaced at once, so that a crash mid-write cannot leave a damaged file behind. The temporary file's name
  // cannot be another program's file: it does not end in ".json".
  if (auto replaced = file::replace_file(path, text, FILE_MODE); !replaced) {
    return unexpected(
        LogPositionsError{fmt::format("Cannot replace log positions file '{}': {}", path, replaced.error())});
  }
  positions_cache::keep(program_id, text, record);
  return {};
}

Result<void, LogPositionsError> save_text(std::string_view program_id, const LogPositions& record,
                                          const std::string& path, const std::string& text,
                                          std::optional<OpenFile> found) {
  // A file overwritten where it stands is proof enough that its directory is there.
  if (found) {
    if (auto overwritten = overwrite_and_keep(*found, program_id, record, text)) return std::move(*overwritten);
  }
  return replace_text(program_id, record, path, text);
}

std::optional<Result<void, LogPositionsError>> save_in_place(LoadedForChange& loaded, std::string_view program_id,
                                                             std::string_view text) {
  if (!loaded.file) return std::nullopt;
  auto found = std::exchange(loaded.file, std::nullopt);
  return overwrite_and_keep(*found, program_id, loaded.record, text);
}

Result<void, LogPositionsError> save_changed(LoadedForChange& loaded, std::string_view program_id) {
  if (!loaded.file) return loaded.record.save(program_id);
  auto text = loaded.record.to_json();
  if (!text) return unexpected(std::move(text).error());
  const std::string path = loaded.file->path;
  return save_text(program_id, loaded.record, path, *text, std::exchange(loaded.file, std::nullopt));
}

}  // namespace positions_file

Result<void, LogPositionsError> LogPositions::save(std::string_view program_id) const {
  auto path = positions_file::file_for(program_id);
  if (!path) return unexpected(std::move(path).error());
  auto text = to_json();
  if (!text) return unexpected(std::move(text).error());
  return positions_file::save_text(program_id, *this, *path, *text, positions_file::open_small_regular(*path));
}

void remove_leftover_temporaries() {
  // Saves of earlier versions made ".<id>.json.tmp"; those of this one make what file::replace_file makes.
  constexpr std::string_view earlier_suffix = ".json.tmp";
  constexpr std::string_view file_suffix = ".json";
  const auto is_leftover = [&](std::string_view name) {
    if (name.size() > 1 + earlier_suffix.size() && name.front() == '.' && name.ends_with(earlier_suffix)) return true;
    const auto replaced = file::replaced_by_temporary(name);
    return replaced && replaced->size() > file_suffix.size() && replaced->ends_with(file_suffix);
  };
  std::error_code error;
  for (fs::directory_iterator entry(surroundings()->log_positions_dir_text(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (is_leftover(entry->path().filename().string())) {
      std::error_code ignored;
      fs::remove(entry->path(), ignored);
    }
  }
}

}  // namespace velmora::parts::cc::program_logs
