#include "parts/deploy/staging.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "parts/deploy/directory_swap.hpp"
#include "parts/deploy/log_target.hpp"
#include "parts/program_id.hpp"
#include "platform/fd_io.hpp"
#include "platform/file/owned_path.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;

constexpr mode_t STAGING_DIRECTORY_MODE = 0777;  // the umask applies, as to the directory it replaces
constexpr mode_t PROGRAM_FILE_MODE = 0600;
// A program id is one directory name, which Linux holds to 255 bytes: a longer marker is not one of ours.
constexpr std::size_t PROGRAM_MARKER_LIMIT = 256;

// The program id that the staged tree `tree` names, when it is one.
std::optional<std::string> read_program_marker(const fs::path& tree) {
  const fd_io::UniqueFd fd(::open((tree / STAGED_PROGRAM).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::array<char, PROGRAM_MARKER_LIMIT> buffer{};
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  std::string id(buffer.data(), used);
  if (used == buffer.size() || !is_deployable_program_id(id)) return std::nullopt;
  return id;
}

// Removes `tree` with everything in it. A staged tree first loses its program marker, flushed to the disk, so
// that a removal cut off half-way never leaves a part of it to be put back as a program's content.
Result<void, std::string> remove_tree(const fs::path& tree) {
  std::error_code ec;
  const fs::path marker = tree / STAGED_PROGRAM;
  if (tree.filename().string().starts_with(STAGED_PREFIX) && fs::exists(fs::symlink_status(marker, ec))) {
    if (::unlink(marker.c_str()) != 0) return unexpected(os_error_text(errno));
    if (auto synced = sync_directory(tree); !synced) return synced;
  }
  fs::remove_all(tree, ec);
  if (ec) return unexpected(ec.message());
  return {};
}

Result<void, std::string> write_program_marker(const fs::path& tree, std::string_view program_id) {
  const fd_io::UniqueFd fd(
      ::open((tree / STAGED_PROGRAM).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PROGRAM_FILE_MODE));
  if (!fd || !fd_io::write_all(fd.get(), program_id)) return unexpected(os_error_text(errno));
  return {};
}

// Flushes everything on the file system of `tree`: its files, however many, in one call rather than one sync each.
Result<void, std::string> sync_file_system(const fs::path& tree) {
  const fd_io::UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return unexpected(os_error_text(errno));
  return {};
}

}  // namespace

bool is_staging_entry(std::string_view name) {
  for (const auto prefix : {DOWNLOAD_PREFIX, STAGING_PREFIX, STAGED_PREFIX}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

Result<StagedBundle, std::string> StagedBundle::create(const fs::path& programs, std::string program_id) {
  auto made = file::make_unique_directory(programs, STAGING_PREFIX);
  if (!made) return unexpected(std::move(made).error());
  StagedBundle bundle(programs, made->path().filename().string().substr(STAGING_PREFIX.size()), std::move(program_id));
  made->release();  // the bundle removes it from now on
  if (::mkdir(bundle.content().c_str(), STAGING_DIRECTORY_MODE) != 0) {
    const int error = errno;
    bundle.remove();
    return unexpected(os_error_text(error));
  }
  return bundle;
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : programs_(std::move(other.programs_)),
      suffix_(std::exchange(other.suffix_, {})),
      program_id_(std::move(other.program_id_)),
      sealed_(other.sealed_),
      installed_(other.installed_) {}

StagedBundle::~StagedBundle() { remove(); }

fs::path StagedBundle::tree() const {
  return programs_ / (std::string(sealed_ ? STAGED_PREFIX : STAGING_PREFIX) + suffix_);
}

fs::path StagedBundle::content() const { return tree() / STAGED_BUNDLE; }

fs::path StagedBundle::directory() const { return programs_ / program_id_; }

Result<void, std::string> StagedBundle::seal() {
  const fs::path unsealed = tree();
  if (auto written = write_program_marker(unsealed, program_id_); !written) return written;
  if (auto synced = sync_file_system(unsealed); !synced) return synced;
  const fs::path sealed = programs_ / (std::string(STAGED_PREFIX) + suffix_);
  if (::rename(unsealed.c_str(), sealed.c_str()) != 0) return unexpected(os_error_text(errno));
  sealed_ = true;
  return sync_directory(programs_);
}

Result<void, std::string> StagedBundle::install() {
  auto swapped = swap_into_place(tree(), directory());
  std::error_code no_status;
  if (!swapped && !fs::exists(fs::symlink_status(directory(), no_status))) {
    // Neither content is in the program's place, and the tree holds both: the next sweep puts one back.
    suffix_.clear();
    return swapped;
  }
  if (!swapped) {
    remove();
    return swapped;
  }
  installed_ = true;
  return {};
}

void StagedBundle::revert() {
  std::error_code no_status;
  if (installed_ && fs::exists(fs::symlink_status(content(), no_status))) {
    if (auto swapped = swap_into_place(tree(), directory()); !swapped) {
      log_target.warn("Could not put the bundle directory '{}' back: {}", directory().string(), swapped.error());
      // Both contents are whole, one at the program's path: the tree is left for the next sweep.
      suffix_.clear();
      return;
    }
  }
  remove();
}

void StagedBundle::remove() {
  if (suffix_.empty()) return;
  const fs::path path = tree();
  suffix_.clear();
  if (auto removed = remove_tree(path); !removed) {
    log_target.warn("Could not remove the bundle leftover '{}': {}", path.string(), removed.error());
  }
}

void remove_staging_leftovers(const fs::path& programs) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator entry(programs, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (is_staging_entry(entry->path().filename().string())) leftovers.push_back(entry->path());
  }
  // Nothing goes before every program whose directory a killed swap left missing has it back.
  std::vector<fs::path> kept;
  for (const auto& path : leftovers) {
    if (!path.filename().string().starts_with(STAGED_PREFIX)) continue;
    const auto program_id = read_program_marker(path);
    if (!program_id) continue;
    const fs::path directory = programs / *program_id;
    auto restored = restore_into_place(path, directory);
    if (!restored) {
      // It may hold the program's only content.
      kept.push_back(path);
      log_target.warn("Could not put the bundle directory '{}' back from '{}': {}", directory.string(), path.string(),
                      restored.error());
    } else if (*restored) {
      log_target.warn("Put the bundle directory '{}' back after an interrupted deployment", directory.string());
    }
  }
  for (const auto& path : leftovers) {
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    if (auto removed = remove_tree(path); !removed) {
      log_target.warn("Could not remove the bundle leftover '{}': {}", path.string(), removed.error());
    }
  }
}

}  // namespace velmora::parts::deploy
