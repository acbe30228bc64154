#include "parts/deploy/zip_manager.hpp"

#include <filesystem>

#include "parts/deploy/bundle_download.hpp"
#include "parts/deploy/bundle_extract.hpp"
#include "parts/deploy/log_target.hpp"
#include "parts/deploy/staging.hpp"
#include "parts/program_id.hpp"
#include "parts/surroundings.hpp"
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

asio::awaitable<std::optional<StagedBundle>> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                                                   std::string program_id,
                                                                                   BundleDownloadBounds bounds) const {
  std::optional<StagedBundle> staged;
  auto fetching = fetch_and_unpack(std::move(bundle_url), std::move(program_id), bounds, staged);
  (void)co_await std::move(fetching);
  co_return staged;
}

asio::awaitable<bool> ZipManager::fetch_and_unpack(std::string bundle_url, std::string program_id,
                                                   BundleDownloadBounds bounds,
                                                   std::optional<StagedBundle>& staged) const {
  log_target.info("About to process bundle file for program {}", program_id);
  if (!is_valid_program_id(program_id)) {
    log_target.error("Refused program id {:?}: it must be one directory name", program_id);
    co_return false;
  }
  const fs::path programs = surroundings()->programs_dir;
  // What a killed run left behind would otherwise stay on the card for good.
  const auto sweep = [&programs] { remove_staging_leftovers(programs); };
  co_await async::run_lengthy_blocking(sweep);

  auto downloading = download_bundle(bundle_url, programs, bounds);
  auto download = co_await std::move(downloading);
  if (!download) co_return false;
  log_target.info("Bundle downloaded successfully for program {}", program_id);

  // The bundle is unpacked beside the program's directory, which it replaces only once the old container has been
  // removed (install_bundle): until then the old container runs on the old content.
  const std::string directory = ensure_trailing_slash(programs.string()) + program_id;
  log_target.info("Preparing bundle directory at '{}'", directory);
  // Unpacking reads and writes the whole bundle, and a failed one is removed again, entry by entry: on a slow card
  // that takes seconds, which no link may wait for.
  const auto unpack = [&]() -> std::optional<StagedBundle> {
    const file::OwnedPath archive(std::move(*download));  // gone with this call, on this thread
    auto bundle = StagedBundle::create(programs, program_id);
    if (!bundle) {
      log_target.error("Failed to recreate directory '{}': {}", directory, bundle.error());
      return std::nullopt;
    }
    if (!extract(archive.path(), bundle->content(), directory, program_id)) return std::nullopt;
    if (auto sealed = bundle->seal(); !sealed) {
      log_target.error("Failed to recreate directory '{}': {}", directory, sealed.error());
      return std::nullopt;
    }
    return std::move(*bundle);
  };
  // g++ 12 coroutine rule: see src/platform/README.md
  auto unpacking = async::run_lengthy_blocking(unpack);
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) co_return false;
  staged.emplace(std::move(*unpacked));
  log_target.info("File extraction complete for program {}", program_id);
  co_return true;
}

asio::awaitable<std::optional<StagedBundle>> ZipManager::install_bundle(StagedBundle bundle) const {
  const auto install = [&bundle] { return bundle.install(); };
  auto installing = async::run_lengthy_blocking(install);
  const auto installed = co_await std::move(installing);
  if (!installed) {
    log_target.error("Failed to recreate directory '{}': {}", bundle.directory().string(), installed.error());
    co_return std::nullopt;
  }
  co_return std::move(bundle);
}

asio::awaitable<void> ZipManager::restore_bundle(StagedBundle replaced) const {
  const auto revert = [&replaced] { replaced.revert(); };
  auto reverting = async::run_lengthy_blocking(revert);
  co_await std::move(reverting);
}

asio::awaitable<void> ZipManager::discard_bundle(StagedBundle bundle) const {
  // Entry by entry: on a slow card a large tree takes seconds.
  const auto remove = [&bundle] { bundle.remove(); };
  auto removing = async::run_lengthy_blocking(remove);
  co_await std::move(removing);
}

}  // namespace velmora::parts::deploy
