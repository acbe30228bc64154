#pragma once
// Writes zip archives byte by byte, so that tests can hold entries that common tools refuse to make: unsafe
// names, zstd (method 93), unsupported methods, sizes that lie and more entries than a plain zip can count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd; any other is written as stored bytes
  // The uncompressed size both headers declare; empty: the content's true size.
  std::optional<std::uint32_t> declared_size = std::nullopt;
};

// More than 65,535 entries get the zip64 end records that count them.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace velmora::testing
