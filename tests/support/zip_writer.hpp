#pragma once
// Writes zip archives byte by byte, so that tests can hold entries that common tools refuse to make: unsafe
// names, zstd (method 93) and unsupported methods.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd; any other is written as stored bytes
};

std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace velmora::testing
