#include "parts/deploy/zip_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "parts/constants.hpp"
#include "parts/deploy/staging.hpp"
#include "parts/program_id.hpp"
#include "platform/async/blocking.hpp"
#include "platform/http/client.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr logging::Target log_target{"velmora::parts::deploy"};
constexpr mode_t directory_creation_mode = 0777;
constexpr int unique_name_attempts = 8;
// Bundle addresses may move; a longer chain is taken for a loop.
constexpr unsigned bundle_redirect_limit = 5;

std::string random_suffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}", random());
}

// A file or directory of the step's own that is removed, with its contents, when this goes out of scope.
class OwnedPath {
 public:
  OwnedPath() = default;
  explicit OwnedPath(fs::path path) : path_(std::move(path)) {}
  OwnedPath(OwnedPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedPath& operator=(OwnedPath&&) = delete;
  ~OwnedPath() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // The path is no longer ours to remove (it was renamed away).
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A new, empty directory `parent/prefix<random>` with the usual mode (0777 less the umask), or the OS error.
Result<OwnedPath, std::string> make_unique_directory(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}", prefix, random_suffix());
    if (::mkdir(candidate.c_str(), directory_creation_mode) == 0) return OwnedPath(std::move(candidate));
    if (errno != EEXIST || attempt + 1 == unique_name_attempts) return unexpected(os_error_text(errno));
  }
}

// A new, empty file `parent/prefix<random>`, or the OS error.
Result<OwnedPath, std::string> make_unique_file(const fs::path& parent, std::string_view prefix) {
  std::string name = (parent / fmt::format("{}XXXXXX", prefix)).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  ::close(fd);
  return OwnedPath(fs::path(std::move(name)));
}

// Puts the unpacked `staging` directory in the place of `directory` (whatever is there goes), or the error.
Result<void, std::string> replace_directory(OwnedPath& staging, const fs::path& directory) {
  std::error_code ec;
  std::error_code no_status;  // a missing path is the usual case, not an error
  if (!fs::exists(fs::symlink_status(directory, no_status))) {
    fs::rename(staging.path(), directory, ec);
    if (ec) return unexpected(ec.message());
    staging.release();
    return {};
  }
  // The old content is moved into a holder of its own first, so that a failed rename can put it back.
  auto holder = make_unique_directory(directory.parent_path(), REPLACED_PREFIX);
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

}  // namespace

std::string ZipManager::ensure_trailing_slash(std::string text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
  text += '/';
  return text;
}

asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id) const {
  log_target.info("About to process bundle file for program {}", program_id);
  if (!is_valid_program_id(program_id)) {
    log_target.error("Refused program id {:?}: it must be one directory name", program_id);
    co_return false;
  }
  const fs::path programs = constants::programs_dir();
  // What a killed run left behind would otherwise stay on the card for good.
  const auto sweep = [&programs] { remove_staging_leftovers(programs); };
  co_await async::run_lengthy_blocking(sweep);

  http::Client client;
  http::Request request;
  request.url = bundle_url;
  request.max_redirects = bundle_redirect_limit;
  auto exchange = co_await client.open(std::move(request));
  if (!exchange) {
    log_target.error("Failed to download ZIP from {}: {}", bundle_url, exchange.error().message);
    co_return false;
  }
  const unsigned status = exchange->status();
  if (status < 200 || status > 299) {
    log_target.error("Failed to download ZIP: {} returned status {}", bundle_url, http::status_text(status));
    co_return false;
  }
  // Held on disk, not in memory: a device has little of the latter.
  auto download = make_unique_file(programs, DOWNLOAD_PREFIX);
  if (!download) {
    log_target.error("Failed to read bytes from HTTP response: {}", download.error());
    co_return false;
  }
  auto body = co_await exchange->read_body_to_file(download->path());
  if (!body) {
    log_target.error("Failed to read bytes from HTTP response: {}", body.error().message);
    co_return false;
  }
  log_target.info("Bundle downloaded successfully for program {}", program_id);

  // The bundle is unpacked beside the program's directory, which it replaces only once every entry is in place:
  // until the old container has been removed, it still runs on the old content.
  const std::string directory = ensure_trailing_slash(programs.string()) + program_id;
  log_target.info("Preparing bundle directory at '{}'", directory);
  auto staging = make_unique_directory(programs, STAGING_PREFIX);
  if (!staging) {
    log_target.error("Failed to recreate directory '{}': {}", directory, staging.error());
    co_return false;
  }
  // Unpacking reads and writes the whole bundle: on a slow card that takes seconds, which no link may wait for.
  const bool extracted = co_await async::run_lengthy_blocking([&] {
    if (!extract_bundle(download->path(), staging->path(), directory, program_id)) return false;
    if (auto replaced = replace_directory(*staging, directory); !replaced) {
      log_target.error("Failed to recreate directory '{}': {}", directory, replaced.error());
      return false;
    }
    return true;
  });
  if (!extracted) co_return false;
  log_target.info("File extraction complete for program {}", program_id);
  co_return true;
}

}  // namespace velmora::parts::deploy
