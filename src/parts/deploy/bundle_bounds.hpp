#pragma once
// What downloading and unpacking one bundle may cost the device. Whoever serves a bundle address chooses its
// bytes and their pace: the download is bounded in time and in size, and a few hundred kilobytes of deflate can
// claim hundreds of mebibytes: the archive's own declarations are checked against the disk before anything is
// written, and every entry is held to its declared size while it is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace velmora::parts::deploy {

// The most entries one bundle may hold. 65,535 is the most a zip without the zip64 extension can count, so every
// bundle an ordinary tool writes fits; only a zip64 directory goes beyond it, where a few dozen bytes per entry
// would claim millions of files, each an inode and a log line.
inline constexpr std::uint64_t MAX_BUNDLE_ENTRIES = 65535;

// Left free on the programs directory's file system once a bundle is unpacked: the image pull that runs beside
// the extraction, the logs and the log positions still need room. A fixed amount rather than a share: the space
// counted here already leaves out what the file system keeps for root (5 % on ext4), and a share of a large disk
// would refuse bundles that fit with room to spare.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 64ULL * 1024 * 1024;

// How long downloading one bundle may take in all, from the connection to the last byte. The stall bound alone
// lets a host that sends a byte now and then hold the deployment, and with it the command link, for ever; half
// an hour carries a few hundred mebibytes over a slow uplink.
inline constexpr std::chrono::minutes BUNDLE_DOWNLOAD_TIME_LIMIT{30};

// The bounds of one bundle download; tests make them short. What the download may take on disk follows from the
// free space (download_room).
struct BundleDownloadBounds {
  std::chrono::milliseconds time_limit = BUNDLE_DOWNLOAD_TIME_LIMIT;
};

struct DiskSpace {
  std::uint64_t available = 0;   // bytes an unprivileged writer may still use
  std::uint64_t block_size = 1;  // a file takes whole blocks
};

// The space left on the file system that holds `dir` (statvfs), or the OS error: the device's free-space probe
// (Surroundings::free_space). Blocks on the disk.
Result<DiskSpace, std::string> disk_space(const std::filesystem::path& dir);

// Adds up what a bundle's entries take on disk: a file its declared size rounded up to whole blocks, a directory
// one block. Saturates instead of wrapping, as declared sizes come from the archive.
class DiskCost {
 public:
  explicit DiskCost(std::uint64_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {}
  void add_file(std::uint64_t declared_size);
  void add_directory() { add_file(1); }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t block_size_;
  std::uint64_t total_ = 0;
};

// The most bytes a downloaded bundle may take in `space` so that FREE_SPACE_MARGIN stays free (0 when not even
// the margin is free): a host that sends without end would otherwise fill the disk, and the log positions could
// not be saved either.
std::uint64_t download_room(const DiskSpace& space);

// Why a bundle with `count` entries is refused, or nothing.
std::optional<std::string> refuse_entry_count(std::uint64_t count);
// Why a bundle that takes `needed` bytes unpacked does not fit in `space` with FREE_SPACE_MARGIN left, or nothing.
std::optional<std::string> refuse_unfitting(std::uint64_t needed, const DiskSpace& space);

}  // namespace velmora::parts::deploy
