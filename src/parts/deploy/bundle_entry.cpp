/*
 * Opens one zip entry and copies its content into an already open file, never past the size the
 * central directory declares. open_entry reads the entry's stat and chooses the path: a zstd entry
 * is opened raw and decoded here by a zstd stream, with its size and CRC-32 checked against the
 * stat; every other method is decoded by libzip. Both copy paths write through BoundedOutput,
 * which refuses any byte past the declared size, so the disk cost counted from the same
 * declarations holds.
 */
#include "parts/deploy/bundle_entry.hpp"

#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace velmora::parts::deploy {
namespace {

constexpr std::uint16_t ZSTD_METHOD = 93;
constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;

struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// The entry's output file, which refuses to grow past the entry's declared size. libzip compares the size only
// once the whole entry has been decompressed, by which time a deflate bomb would have filled the disk.
class BoundedOutput {
 public:
  // Holds a reference to the descriptor, so it must not outlive the caller's UniqueFd; a declared
  // size of 0 lets no byte through.
  BoundedOutput(const fd_io::UniqueFd& out, std::uint64_t declared) : out_(out), declared_(declared) {}
  // How much more may be read: one byte past the declared size tells that the entry outgrows it.
  std::size_t read_limit(std::size_t buffer_size) const {
    const std::uint64_t left = declared_ - written_;
    // With declared 10 and written 10, left is 0, so 1 byte is asked for, and if that byte
    // arrives, write refuses it; with left 100 and a 64 KiB buffer, the limit is 101.
    return left < buffer_size ? static_cast<std::size_t>(left) + 1 : buffer_size;
  }
  std::optional<std::string> write(const char* data, std::size_t size) {
    if (size > declared_ - written_) {
      return fmt::format("the entry outgrows its declared size of {} bytes", declared_);
    }
    written_ += size;
    if (!fd_io::write_all(out_.get(), std::string_view(data, size))) return os_error_text(errno);
    return std::nullopt;
  }

 private:
  const fd_io::UniqueFd& out_;
  std::uint64_t declared_;
  std::uint64_t written_ = 0;
};

std::optional<std::string> copy_plain(const OpenedEntry& opened, const fd_io::UniqueFd& file) {
  BoundedOutput out(file, declared_size(opened.stat));
  std::vector<char> buffer(COPY_BUFFER_SIZE);
  for (;;) {
    // zip_fread returns 0 at the end of the entry and a negative count on error, including errors
    // from libzip's own checks on the entry.
    const zip_int64_t n = zip_fread(opened.entry.get(), buffer.data(), out.read_limit(buffer.size()));
    if (n < 0) return zip_error_strerror(zip_file_get_error(opened.entry.get()));
    if (n == 0) return std::nullopt;
    if (auto failed = out.write(buffer.data(), static_cast<std::size_t>(n))) return failed;
  }
}

std::optional<std::string> copy_zstd(const OpenedEntry& opened, const fd_io::UniqueFd& file) {
  BoundedOutput out(file, declared_size(opened.stat));
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return "Cannot start zstd decompression";
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  // The raw read skips libzip's checks, so the CRC-32 and the count of decoded bytes are kept here
  // over every byte that is written.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t written = 0;
  std::size_t last_result = 1;  // 0 once a frame is complete
  for (;;) {
    const zip_int64_t n = zip_fread(opened.entry.get(), input.data(), input.size());
    if (n < 0) return zip_error_strerror(zip_file_get_error(opened.entry.get()));
    if (n == 0) break;
    ZSTD_inBuffer in{input.data(), static_cast<std::size_t>(n), 0};
    // One read can decode to more than the output buffer holds, so the same input is fed again
    // until the decoder has taken all of it.
    while (in.pos < in.size) {
      ZSTD_outBuffer decoded{output.data(), output.size(), 0};
      last_result = ZSTD_decompressStream(stream.get(), &decoded, &in);
      if (ZSTD_isError(last_result)) return fmt::format("zstd: {}", ZSTD_getErrorName(last_result));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(decoded.pos));
      written += decoded.pos;
      if (auto failed = out.write(output.data(), decoded.pos)) return failed;
    }
  }
  // Flush what the decoder still holds.
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer decoded{output.data(), output.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream.get(), &decoded, &in);
    if (ZSTD_isError(result)) return fmt::format("zstd: {}", ZSTD_getErrorName(result));
    // Nothing more came out: the last real step tells whether the frame was complete.
    if (decoded.pos == 0) break;
    last_result = result;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(decoded.pos));
    written += decoded.pos;
    if (auto failed = out.write(output.data(), decoded.pos)) return failed;
  }
  // last_result is 0 only when the last step that decoded anything ended a frame; any other value
  // means the data stopped in the middle of a frame.
  if (last_result != 0) return "zstd: the compressed data ends inside a frame";
  if ((opened.stat.valid & ZIP_STAT_SIZE) != 0 && written != opened.stat.size) return "Wrong size of decompressed data";
  if ((opened.stat.valid & ZIP_STAT_CRC) != 0 && crc != opened.stat.crc) return "CRC error";
  return std::nullopt;
}

}  // namespace

// An entry whose stat gives no size counts as 0: it adds nothing to the disk tally and may not
// write a single byte.
std::uint64_t declared_size(const zip_stat_t& stat) { return (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0; }

Result<OpenedEntry, std::string> open_entry(zip_t* archive, zip_uint64_t index) {
  OpenedEntry opened;
  zip_stat_init(&opened.stat);
  if (zip_stat_index(archive, index, 0, &opened.stat) != 0) return unexpected(std::string(zip_strerror(archive)));
  // Encryption matters only for zstd entries; an encrypted entry of any other method is left to
  // libzip when it is opened.
  const bool encrypted = (opened.stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                         opened.stat.encryption_method != ZIP_EM_NONE;
  opened.zstd = (opened.stat.valid & ZIP_STAT_COMP_METHOD) != 0 && opened.stat.comp_method == ZSTD_METHOD;
  // Read raw, an encrypted zstd entry would reach the decoder still encrypted.
  if (opened.zstd && encrypted) return unexpected(std::string("Encryption method not supported"));
  // ZIP_FL_COMPRESSED hands over the stored bytes without decoding them, which the zstd path
  // needs; every other entry is decompressed by libzip.
  opened.entry.reset(zip_fopen_index(archive, index, opened.zstd ? ZIP_FL_COMPRESSED : 0));
  if (!opened.entry) return unexpected(std::string(zip_strerror(archive)));
  return opened;
}

std::optional<std::string> copy_entry(const OpenedEntry& opened, const fd_io::UniqueFd& file) {
  return opened.zstd ? copy_zstd(opened, file) : copy_plain(opened, file);
}

}  // namespace velmora::parts::deploy
