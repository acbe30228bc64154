#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "parts/deploy/bundle_bounds.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

// Unpacking a bundle's archive: the entries it may hold, and their content written below the staging directory.
namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;

constexpr logging::Target log_target{"velmora::parts::deploy"};
constexpr std::uint16_t zstd_method = 93;
constexpr std::size_t copy_buffer_size = 64 * 1024;
constexpr mode_t file_creation_mode = 0666;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

class OutputFile {
 public:
  explicit OutputFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_creation_mode)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  std::optional<std::string> write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error_text(errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }
  std::optional<std::string> close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? std::nullopt : std::optional<std::string>(os_error_text(errno));
  }

 private:
  int fd_;
};

// The uncompressed size the central directory gives for an entry; the free-space check counts it, so no more of
// the entry is written.
std::uint64_t declared_size(const zip_stat_t& stat) { return (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0; }

// An opened entry, ready to copy. libzip 1.7 decompresses stored, deflate and bzip2 entries itself; a zstd
// entry is read raw and decompressed here, with its CRC-32 checked here too.
struct OpenedEntry {
  Entry entry;
  bool zstd = false;
  zip_stat_t stat{};
};

// The entry's output file, which refuses to grow past the entry's declared size. libzip compares the size only
// once the whole entry has been decompressed, by which time a deflate bomb would have filled the disk.
class BoundedOutput {
 public:
  BoundedOutput(OutputFile& out, std::uint64_t declared) : out_(out), declared_(declared) {}
  // How much more may be read: one byte past the declared size tells that the entry outgrows it.
  std::size_t read_limit(std::size_t buffer_size) const {
    const std::uint64_t left = declared_ - written_;
    return left < buffer_size ? static_cast<std::size_t>(left) + 1 : buffer_size;
  }
  std::optional<std::string> write(const char* data, std::size_t size) {
    if (size > declared_ - written_) {
      return fmt::format("the entry outgrows its declared size of {} bytes", declared_);
    }
    written_ += size;
    return out_.write(data, size);
  }

 private:
  OutputFile& out_;
  std::uint64_t declared_;
  std::uint64_t written_ = 0;
};

std::optional<std::string> copy_plain(const OpenedEntry& opened, OutputFile& file) {
  BoundedOutput out(file, declared_size(opened.stat));
  std::vector<char> buffer(copy_buffer_size);
  for (;;) {
    const zip_int64_t n = zip_fread(opened.entry.get(), buffer.data(), out.read_limit(buffer.size()));
    if (n < 0) return zip_error_strerror(zip_file_get_error(opened.entry.get()));
    if (n == 0) return std::nullopt;
    if (auto failed = out.write(buffer.data(), static_cast<std::size_t>(n))) return failed;
  }
}

std::optional<std::string> copy_zstd(const OpenedEntry& opened, OutputFile& file) {
  BoundedOutput out(file, declared_size(opened.stat));
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return "Cannot start zstd decompression";
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t written = 0;
  std::size_t last_result = 1;  // 0 once a frame is complete
  for (;;) {
    const zip_int64_t n = zip_fread(opened.entry.get(), input.data(), input.size());
    if (n < 0) return zip_error_strerror(zip_file_get_error(opened.entry.get()));
    if (n == 0) break;
    ZSTD_inBuffer in{input.data(), static_cast<std::size_t>(n), 0};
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
  if (last_result != 0) return "zstd: the compressed data ends inside a frame";
  if ((opened.stat.valid & ZIP_STAT_SIZE) != 0 && written != opened.stat.size) return "Wrong size of decompressed data";
  if ((opened.stat.valid & ZIP_STAT_CRC) != 0 && crc != opened.stat.crc) return "CRC error";
  return std::nullopt;
}

// Opens entry `index`, or the archive's error text.
Result<OpenedEntry, std::string> open_entry(zip_t* archive, zip_uint64_t index) {
  OpenedEntry opened;
  zip_stat_init(&opened.stat);
  if (zip_stat_index(archive, index, 0, &opened.stat) != 0) return unexpected(std::string(zip_strerror(archive)));
  const bool encrypted = (opened.stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                         opened.stat.encryption_method != ZIP_EM_NONE;
  opened.zstd = (opened.stat.valid & ZIP_STAT_COMP_METHOD) != 0 && opened.stat.comp_method == zstd_method;
  // Read raw, an encrypted zstd entry would reach the decoder still encrypted.
  if (opened.zstd && encrypted) return unexpected(std::string("Encryption method not supported"));
  opened.entry.reset(zip_fopen_index(archive, index, opened.zstd ? ZIP_FL_COMPRESSED : 0));
  if (!opened.entry) return unexpected(std::string(zip_strerror(archive)));
  return opened;
}

bool is_directory_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Why the archive may not be unpacked into `staging`, or nothing: too many entries, or more declared content
// than the disk has room for. Judged on the central directory alone, before anything is written.
std::optional<std::string> refuse_bundle(zip_t* archive, const fs::path& staging) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (auto refused = refuse_entry_count(static_cast<std::uint64_t>(count))) return refused;
  auto space = disk_space(staging);
  if (!space) return fmt::format("cannot read the free space of '{}': {}", staging.string(), space.error());
  DiskCost cost(space->block_size);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An entry that cannot be read fails the extraction when its turn comes, before anything of it is written.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) break;
    const std::string_view name = stat.name != nullptr ? stat.name : "";
    if (!is_safe_entry_name(name)) continue;
    if (is_directory_name(name)) {
      cost.add_directory();
    } else {
      cost.add_file(declared_size(stat));
    }
  }
  return refuse_unfitting(cost.total(), *space);
}

}  // namespace

bool extract_bundle(const fs::path& archive_file, const fs::path& staging, const std::string& directory,
                    const std::string& program_id) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(archive_file.c_str(), 0, -1, &error);
  Archive archive(source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    if (source != nullptr) zip_source_free(source);
    log_target.error("Failed to open ZIP archive for program {}: {}", program_id, zip_error_strerror(&error));
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  // A bundle the device cannot hold is as unusable as a damaged one.
  if (auto refused = refuse_bundle(archive.get(), staging)) {
    log_target.error("Failed to open ZIP archive for program {}: {}", program_id, *refused);
    return false;
  }

  log_target.info("Starting file extraction to '{}' for program {}", directory, program_id);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    auto opened = open_entry(archive.get(), static_cast<zip_uint64_t>(index));
    if (!opened) {
      log_target.error("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       opened.error());
      return false;
    }
    const std::string name = opened->stat.name != nullptr ? opened->stat.name : "";
    if (!is_safe_entry_name(name)) {
      log_target.info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
      continue;
    }
    const fs::path shown = fs::path(directory) / name;
    const fs::path output = staging / name;
    std::error_code ec;
    if (is_directory_name(name)) {
      log_target.info("Creating directory: '{}' for program {}", shown.string(), program_id);
      fs::create_directories(output, ec);
      if (ec) {
        log_target.error("Failed to create directory '{}': {}", shown.string(), ec.message());
        return false;
      }
      continue;
    }
    const fs::path parent = output.parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        log_target.error("Failed to create parent directory '{}': {}", shown.parent_path().string(), ec.message());
        return false;
      }
    }
    log_target.info("Extracting file: '{}' for program {}", shown.string(), program_id);
    OutputFile file(output);
    if (!file.is_open()) {
      log_target.error("Failed to create file '{}': {}", shown.string(), os_error_text(errno));
      return false;
    }
    auto failed = opened->zstd ? copy_zstd(*opened, file) : copy_plain(*opened, file);
    if (!failed) failed = file.close();
    if (failed) {
      log_target.error("Failed to copy content to file '{}': {}", shown.string(), *failed);
      return false;
    }
  }
  return true;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto component = name.substr(start, end - start);
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace velmora::parts::deploy
