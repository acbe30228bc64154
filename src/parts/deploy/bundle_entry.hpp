#pragma once
// One entry of a bundle's archive, opened and copied into its file. libzip 1.7 decompresses stored, deflate and
// bzip2 entries itself; a zstd entry is read raw and decompressed here, with its CRC-32 checked here too.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd_io.hpp"
#include "platform/result.hpp"

namespace velmora::parts::deploy {

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

struct OpenedEntry {
  std::unique_ptr<zip_file_t, EntryCloser> entry;
  bool zstd = false;
  zip_stat_t stat{};
};

// Opens entry `index`, or the archive's error text.
Result<OpenedEntry, std::string> open_entry(zip_t* archive, zip_uint64_t index);

// The uncompressed size the central directory gives for an entry; the free-space check counts it, so no more of
// the entry is written.
std::uint64_t declared_size(const zip_stat_t& stat);

// Writes the entry's content to `file`, never past its declared size; nothing, or what failed.
std::optional<std::string> copy_entry(const OpenedEntry& opened, const fd_io::UniqueFd& file);

}  // namespace velmora::parts::deploy
