#include "parts/deploy/directory_swap.hpp"

#include <system_error>

#include "parts/deploy/staging.hpp"

namespace velmora::parts::deploy {
namespace {
namespace fs = std::filesystem;
}  // namespace

Result<void, std::string> replace_directory(file::OwnedPath& staging, const fs::path& directory) {
  std::error_code ec;
  std::error_code no_status;  // a missing path is the usual case, not an error
  if (!fs::exists(fs::symlink_status(directory, no_status))) {
    fs::rename(staging.path(), directory, ec);
    if (ec) return unexpected(ec.message());
    staging.release();
    return {};
  }
  // The old content is moved into a holder of its own first, so that a failed rename can put it back.
  auto holder = file::make_unique_directory(directory.parent_path(), REPLACED_PREFIX);
  if (!holder) return unexpected(std::move(holder).error());
  const fs::path old = holder->path() / "old";
  fs::rename(directory, old, ec);
  if (ec) return unexpected(ec.message());
  fs::rename(staging.path(), directory, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old, directory, ignored);
    return unexpected(ec.message());
  }
  staging.release();
  return {};
}

}  // namespace velmora::parts::deploy
