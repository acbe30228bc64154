/*
 * Measures free space with statvfs and does the byte arithmetic behind the bundle checks,
 * saturating rather than wrapping: DiskCost sums declared sizes rounded up to whole blocks, and
 * download_room and refuse_unfitting hold FREE_SPACE_MARGIN back from what is available.
 */
#include "parts/deploy/bundle_bounds.hpp"
#include "platform/os_error.hpp"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

namespace velmora::parts::deploy {
namespace {

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Clamps at NO_LIMIT instead of wrapping: with a = NO_LIMIT - 10 and b = 20, the test 20 > 10
// holds, so NO_LIMIT is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > NO_LIMIT - a ? NO_LIMIT : a + b; }

}  // namespace

Result<DiskSpace, std::string> disk_space(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) {
    const int error = errno;
    return unexpected(os_error_text(error));
  }
  // f_bavail counts units of f_frsize, and f_bsize is used when f_frsize is 0; a block size of 0
  // is returned as 1, so later divisions by it stay defined.
  const std::uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t available = block != 0 && blocks > NO_LIMIT / block ? NO_LIMIT : blocks * block;
  return DiskSpace{.available = available, .block_size = block != 0 ? block : 1};
}

void DiskCost::add_file(std::uint64_t declared_size) {
  // Rounds up to whole blocks: with 4096-byte blocks, 5000 declared bytes take 2 blocks, or 8192
  // bytes, and 0 bytes take none.
  const std::uint64_t blocks = declared_size / block_size_ + (declared_size % block_size_ != 0 ? 1 : 0);
  const std::uint64_t bytes = blocks > NO_LIMIT / block_size_ ? NO_LIMIT : blocks * block_size_;
  total_ = saturating_add(total_, bytes);
}

std::uint64_t download_room(const DiskSpace& space) {
  return space.available > FREE_SPACE_MARGIN ? space.available - FREE_SPACE_MARGIN : 0;
}

std::optional<std::string> refuse_entry_count(std::uint64_t count) {
  if (count <= MAX_BUNDLE_ENTRIES) return std::nullopt;
  return fmt::format("the archive holds {} entries, more than the {} a bundle may hold", count, MAX_BUNDLE_ENTRIES);
}

std::optional<std::string> refuse_unfitting(std::uint64_t needed, const DiskSpace& space) {
  // The first test keeps the subtraction from wrapping; when exactly the margin is available, only
  // needed = 0 fits.
  if (space.available >= FREE_SPACE_MARGIN && needed <= space.available - FREE_SPACE_MARGIN) return std::nullopt;
  return fmt::format("unpacked, the bundle takes {} bytes, but {} bytes are free and {} of them must stay free",
                     needed, space.available, FREE_SPACE_MARGIN);
}

}  // namespace velmora::parts::deploy
