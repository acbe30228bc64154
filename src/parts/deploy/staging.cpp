#include "parts/deploy/staging.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "parts/deploy/log_target.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::deploy {
namespace {
namespace fs = std::filesystem;
}  // namespace

bool is_staging_entry(std::string_view name) {
  for (const auto prefix : {DOWNLOAD_PREFIX, STAGING_PREFIX, REPLACED_PREFIX}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void remove_staging_leftovers(const fs::path& programs) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator entry(programs, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (is_staging_entry(entry->path().filename().string())) leftovers.push_back(entry->path());
  }
  for (const auto& path : leftovers) {
    std::error_code removal;
    fs::remove_all(path, removal);
    if (removal) log_target.warn("Could not remove the bundle leftover '{}': {}", path.string(), removal.message());
  }
}

}  // namespace velmora::parts::deploy
