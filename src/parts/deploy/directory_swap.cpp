#include "parts/deploy/directory_swap.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "parts/deploy/staging.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;

bool is_there(const fs::path& path) {
  std::error_code no_status;  // a missing path is the usual case, not an error
  return fs::exists(fs::symlink_status(path, no_status));
}

Result<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(os_error_text(errno));
  return {};
}

// Both directories whose entries a rename changed.
Result<void, std::string> sync_both(const fs::path& first, const fs::path& second) {
  if (auto synced = sync_directory(first); !synced) return synced;
  return sync_directory(second);
}

// Whether the file system of the paths cannot exchange two names, so that two renames must do.
bool cannot_exchange(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

Result<void, std::string> swap_by_renames(const fs::path& staged, const fs::path& incoming, const fs::path& directory) {
  const fs::path old = staged / STAGED_OLD;
  if (auto moved = rename_path(directory, old); !moved) return moved;
  // From here until the second rename the program's path is missing: synced, the staged tree shows the leftover
  // sweep both contents.
  if (auto synced = sync_both(staged, directory.parent_path()); !synced) {
    (void)rename_path(old, directory);
    return synced;
  }
  if (auto moved = rename_path(incoming, directory); !moved) {
    (void)rename_path(old, directory);
    (void)sync_both(staged, directory.parent_path());
    return moved;
  }
  if (auto synced = sync_both(directory.parent_path(), staged); !synced) return synced;
  // Where an exchange leaves it, so that swapping again puts it back.
  if (auto moved = rename_path(old, incoming); !moved) return moved;
  return sync_directory(staged);
}

}  // namespace

Result<void, std::string> sync_directory(const fs::path& directory) {
  const fd_io::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return unexpected(os_error_text(errno));
  return {};
}

Result<void, std::string> swap_into_place(const fs::path& staged, const fs::path& directory, SwapMethod method) {
  const fs::path incoming = staged / STAGED_BUNDLE;
  if (!is_there(directory)) {
    if (auto moved = rename_path(incoming, directory); !moved) return moved;
    return sync_both(directory.parent_path(), staged);
  }
  if (method == SwapMethod::exchange) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE) == 0) {
      return sync_both(directory.parent_path(), staged);
    }
    if (!cannot_exchange(errno)) return unexpected(os_error_text(errno));
  }
  return swap_by_renames(staged, incoming, directory);
}

Result<bool, std::string> restore_into_place(const fs::path& staged, const fs::path& directory) {
  if (is_there(directory)) return false;
  for (const auto entry : {STAGED_BUNDLE, STAGED_OLD}) {
    const fs::path content = staged / entry;
    if (!is_there(content)) continue;
    if (auto moved = rename_path(content, directory); !moved) return unexpected(std::move(moved).error());
    if (auto synced = sync_both(directory.parent_path(), staged); !synced) {
      return unexpected(std::move(synced).error());
    }
    return true;
  }
  return false;
}

}  // namespace velmora::parts::deploy
