/*
 * Creates files and directories under names not yet in use and wraps each one in an OwnedPath. An
 * OwnedPath deletes its path, with all contents, when it is destroyed, unless it is empty or has
 * been released. Directory names get 16 random hex digits and are retried when the name already
 * exists. File names come from mkostemp.
 */
#include "platform/file/owned_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace velmora::file {
namespace {

namespace fs = std::filesystem;

constexpr mode_t DIRECTORY_CREATION_MODE = 0777;
constexpr int UNIQUE_NAME_ATTEMPTS = 8;

std::string random_suffix() {
  // Each thread has its own generator, seeded once, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

}  // namespace

OwnedPath::~OwnedPath() {
  std::error_code ignored;
  // Errors are ignored because a destructor has no way to report them.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

Result<OwnedPath, std::string> make_unique_directory(const fs::path& parent, std::string_view prefix) {
  // Not mkdtemp: it makes the directory 0700, and what is unpacked there is for the programs' own users too.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}", prefix, random_suffix());
    if (::mkdir(candidate.c_str(), DIRECTORY_CREATION_MODE) == 0) return OwnedPath(std::move(candidate));
    // Only a name clash is retried. Any other error, or an eighth clash in a row, returns the
    // error text at once.
    if (errno != EEXIST || attempt + 1 == UNIQUE_NAME_ATTEMPTS) return unexpected(os_error_text(errno));
  }
}

Result<OwnedPath, std::string> make_unique_file(const fs::path& parent, std::string_view prefix) {
  std::string name = (parent / fmt::format("{}XXXXXX", prefix)).string();
  // The descriptor closes at the end of this function; only the path is kept.
  const fd_io::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return unexpected(os_error_text(errno));
  return OwnedPath(fs::path(std::move(name)));
}

}  // namespace velmora::file
