/*
 * Builds a zip archive in memory. Each entry's content is compressed by its method, and its local
 * header and data are appended to the archive while the matching central directory entry is
 * collected separately. After the last entry the directory is appended, then zip64 end records
 * when the entries exceed the 16-bit count, and finally the classic end record. Every integer is
 * written little-endian, and sizes and offsets are 32-bit except in the zip64 fields.
 */
#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

// Writes the low two bytes little-endian: 0x0102 becomes 0x02 then 0x01.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The largest count that the 16-bit entry fields of the classic end record can hold.
constexpr std::uint32_t PLAIN_ENTRY_LIMIT = 0xffff;

std::string compress(const std::string& data, std::uint16_t method) {
  switch (method) {
    case 8: {
      z_stream z{};
      // Negative windowBits (-15) gives raw deflate with no zlib header or trailer, which is the
      // form zip entries hold; level 9.
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // deflateBound sizes the output so that the single Z_FINISH call completes the stream.
      std::string out(deflateBound(&z, data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 12: {
      // Twice the input plus 600 bytes; on success `size` is updated to the compressed length.
      unsigned int size = static_cast<unsigned int>(data.size() * 2 + 600);
      std::string out(size, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
      }
      out.resize(size);
      return out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const auto size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
      out.resize(size);
      return out;
    }
    default:
      // Method 0, and any method not handled above, is written as the content itself.
      return data;
  }
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const auto& entry : entries) {
    const std::string packed = compress(entry.content, entry.method);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
    // The local header's position, which the central directory entry records so readers can find
    // the data.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const std::uint32_t declared = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.content.size()));
    // The version needed to extract depends on the method: 63 for zstd, 46 for bzip2 and 20
    // otherwise.
    const std::uint16_t version = entry.method == 93 ? 63 : (entry.method == 12 ? 46 : 20);
    put32(archive, 0x04034b50);
    put16(archive, version);
    put16(archive, 0);  // flags
    put16(archive, entry.method);
    put16(archive, 0);
    put16(archive, 0x21);  // time and date
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(packed.size()));
    put32(archive, declared);
    put16(archive, static_cast<std::uint32_t>(entry.name.size()));
    put16(archive, 0);
    archive += entry.name;
    archive += packed;

    put32(directory, 0x02014b50);
    put16(directory, 0x031e);  // made by Unix
    put16(directory, version);
    put16(directory, 0);
    put16(directory, entry.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(packed.size()));
    put32(directory, declared);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  const bool zip64 = entries.size() > PLAIN_ENTRY_LIMIT;
  if (zip64) {
    const auto record_offset = static_cast<std::uint64_t>(archive.size());
    put32(archive, 0x06064b50);
    put64(archive, 44);  // the record's size after this field
    put16(archive, 45);  // made by, needed: zip64
    put16(archive, 45);
    put32(archive, 0);
    put32(archive, 0);
    put64(archive, entries.size());
    put64(archive, entries.size());
    put64(archive, directory.size());
    put64(archive, directory_offset);
    put32(archive, 0x07064b50);  // locator
    put32(archive, 0);
    put64(archive, record_offset);
    put32(archive, 1);
  }
  // With zip64 the classic counts are pinned at 0xffff so readers take the real counts from the
  // zip64 record: 70000 entries write 65535 here and 70000 there.
  const std::uint32_t counted = zip64 ? PLAIN_ENTRY_LIMIT : static_cast<std::uint32_t>(entries.size());
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, counted);
  put16(archive, counted);
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace velmora::testing
