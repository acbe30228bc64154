#include "parts/deploy/zip_manager.hpp"

#include <filesystem>

#include "parts/constants.hpp"
#include "parts/deploy/bundle_download.hpp"
#include "parts/deploy/bundle_extract.hpp"
#include "parts/deploy/directory_swap.hpp"
#include "parts/deploy/log_target.hpp"
#include "parts/deploy/staging.hpp"
#include "parts/program_id.hpp"
#include "platform/async/blocking.hpp"
#include "platform/file/owned_path.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

}  // namespace

std::string ZipManager::ensure_trailing_slash(std::string text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
  text += '/';
  return text;
}

asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                           BundleDownloadBounds bounds) const {
  log_target.info("About to process bundle file for program {}", program_id);
  if (!is_valid_program_id(program_id)) {
    log_target.error("Refused program id {:?}: it must be one directory name", program_id);
    co_return false;
  }
  const fs::path programs = constants::programs_dir();
  // What a killed run left behind would otherwise stay on the card for good.
  const auto sweep = [&programs] { remove_staging_leftovers(programs); };
  co_await async::run_lengthy_blocking(sweep);

  auto downloading = download_bundle(bundle_url, programs, bounds);
  auto download = co_await std::move(downloading);
  if (!download) co_return false;
  log_target.info("Bundle downloaded successfully for program {}", program_id);

  // The bundle is unpacked beside the program's directory, which it replaces only once every entry is in place:
  // until the old container has been removed, it still runs on the old content.
  const std::string directory = ensure_trailing_slash(programs.string()) + program_id;
  log_target.info("Preparing bundle directory at '{}'", directory);
  auto staging = file::make_unique_directory(programs, STAGING_PREFIX);
  if (!staging) {
    log_target.error("Failed to recreate directory '{}': {}", directory, staging.error());
    co_return false;
  }
  // Unpacking reads and writes the whole bundle: on a slow card that takes seconds, which no link may wait for.
  const bool extracted = co_await async::run_lengthy_blocking([&] {
    if (!extract(download->path(), staging->path(), directory, program_id)) return false;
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
