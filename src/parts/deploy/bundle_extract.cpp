/*
 * Unpacks a downloaded bundle archive into a staging directory. extract opens the archive and lets
 * refuse_bundle judge the whole central directory, first the entry count and then the
 * block-rounded declared sizes against free space, before anything is written. It then walks the
 * entries in index order: unsafe names are skipped, directory entries become directories, and each
 * file is created and filled through copy_entry. The first failure is logged and ends the walk
 * with false, and whatever was already written stays in staging; `directory` only shapes the paths
 * in log lines.
 */
#include "parts/deploy/bundle_extract.hpp"

#include <fcntl.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "parts/deploy/bundle_bounds.hpp"
#include "parts/deploy/bundle_entry.hpp"
#include "parts/deploy/log_target.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/surroundings.hpp"
#include "platform/fd_io.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;

// These permissions are further narrowed by the process umask.
constexpr mode_t FILE_CREATION_MODE = 0666;

struct ArchiveCloser {
  // zip_discard closes the archive without writing anything back, which fits an archive opened
  // read-only.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Either separator marks a directory entry: "bin/" and "bin\" are directories, while "bin" is a
// file.
bool is_directory_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Why the archive may not be unpacked into `staging`, or nothing: too many entries, or more declared content
// than the disk has room for. Judged on the central directory alone, before anything is written.
std::optional<std::string> refuse_bundle(zip_t* archive, const fs::path& staging) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (auto refused = refuse_entry_count(static_cast<std::uint64_t>(count))) return refused;
  auto space = surroundings()->free_space(staging);
  if (!space) return fmt::format("cannot read the free space of '{}': {}", staging.string(), space.error());
  DiskCost cost(space->block_size);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry that cannot be read fails the extraction when its turn comes, before anything of it is written.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) break;
    const std::string_view name = stat.name != nullptr ? stat.name : "";
    // Names that the extraction skips write nothing, so they cost nothing here.
    if (!is_safe_entry_name(name)) continue;
    if (is_directory_name(name)) {
      cost.add_directory();
    } else {
      cost.add_file(declared_size(stat));
    }
  }
  return refuse_unfitting(cost.total(), *space);
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  // A NUL would cut the path short at the system call, and with a leading '/', staging / name
  // would give the absolute name itself, dropping staging.
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  int depth = 0;
  std::size_t start = 0;
  // Splits the name on '/' and counts depth below the root, since a ".." at depth 0 would leave
  // it: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" fails at the second "..". Empty and
  // "." components leave the depth unchanged.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto component = name.substr(start, end - start);
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool extract(const fs::path& archive_file, const fs::path& staging, const std::string& directory,
             const std::string& program_id) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(archive_file.c_str(), 0, -1, &error);
  // Once zip_open_from_source succeeds the archive holds the source, so the source is freed here
  // only when no archive was made.
  Archive archive(source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    if (source != nullptr) zip_source_free(source);
    log_target.error("Failed to open ZIP archive for program {}: {}", program_id, zip_error_strerror(&error));
    // The error is released only after its text has been logged, because zip_error_strerror reads
    // from it.
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  // A bundle the device cannot hold is as unusable as a damaged one.
  if (auto refused = refuse_bundle(archive.get(), staging)) {
    log_target.error("Failed to open ZIP archive for program {}: {}", program_id, *refused);
    return false;
  }

  log_target.info("Starting file extraction to '{}' for program {}", directory, program_id);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    auto opened = open_entry(archive.get(), static_cast<zip_uint64_t>(index));
    if (!opened) {
      log_target.error("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       opened.error());
      return false;
    }
    const std::string name = opened->stat.name != nullptr ? opened->stat.name : "";
    if (!is_safe_entry_name(name)) {
      log_target.info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
      continue;
    }
    const fs::path shown = fs::path(directory) / name;
    // `shown` is only for log lines; the files themselves go under staging.
    const fs::path output = staging / name;
    std::error_code ec;
    if (is_directory_name(name)) {
      log_target.info("Creating directory: '{}' for program {}", shown.string(), program_id);
      fs::create_directories(output, ec);
      if (ec) {
        log_target.error("Failed to create directory '{}': {}", shown.string(), ec.message());
        return false;
      }
      continue;
    }
    const fs::path parent = output.parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        log_target.error("Failed to create parent directory '{}': {}", shown.parent_path().string(), ec.message());
        return false;
      }
    }
    log_target.info("Extracting file: '{}' for program {}", shown.string(), program_id);
    // O_TRUNC empties a file that an earlier entry with the same name wrote, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    fd_io::UniqueFd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_CREATION_MODE));
    if (!file) {
      log_target.error("Failed to create file '{}': {}", shown.string(), os_error_text(errno));
      return false;
    }
    auto failed = copy_entry(*opened, file);
    // A failed close counts as a failed copy, since some write errors show up only at close; close
    // is checked only after a successful copy, so a copy error is the one reported.
    if (!failed && file.close() != 0) failed = os_error_text(errno);
    if (failed) {
      log_target.error("Failed to copy content to file '{}': {}", shown.string(), *failed);
      return false;
    }
  }
  return true;
}

}  // namespace velmora::parts::deploy
