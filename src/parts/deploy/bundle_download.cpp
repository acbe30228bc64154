#include "parts/deploy/bundle_download.hpp"

#include <fmt/format.h>

#include "parts/deploy/log_target.hpp"
#include "parts/deploy/staging.hpp"
#include "parts/surroundings.hpp"
#include "platform/async/blocking.hpp"
#include "platform/http/client.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Bundle addresses may move; a longer chain is taken for a loop.
constexpr unsigned BUNDLE_REDIRECT_LIMIT = 5;

}  // namespace

asio::awaitable<std::optional<file::OwnedPath>> download_bundle(std::string url, fs::path programs,
                                                                BundleDownloadBounds bounds) {
  // g++ 12 coroutine rule: see src/platform/README.md
  auto measuring = async::run_file_work([&programs] { return surroundings()->free_space(programs); });
  const auto space = co_await std::move(measuring);
  if (!space) {
    log_target.error("Failed to download ZIP from {}: cannot tell the free space in {}: {}", url, programs.string(),
                     space.error());
    co_return std::nullopt;
  }
  const std::uint64_t room = download_room(*space);
  const auto too_large = [&] {
    return fmt::format("the bundle from {} takes more than the {} bytes that leave {} bytes free in {}", url, room,
                       FREE_SPACE_MARGIN, programs.string());
  };

  http::Client client;
  http::Request request;
  request.url = url;
  request.max_redirects = BUNDLE_REDIRECT_LIMIT;
  request.timeout = bounds.time_limit;
  request.body_limit = room;
  auto opening = client.open(std::move(request));
  auto exchange = co_await std::move(opening);
  if (!exchange) {
    // A declared length over the room is refused with the head, before a byte of the body is read.
    if (exchange.error().kind == http::ErrorKind::body_too_large) {
      log_target.error("Failed to read bytes from HTTP response: {}", too_large());
    } else {
      log_target.error("Failed to download ZIP from {}: {}", url, exchange.error().text());
    }
    co_return std::nullopt;
  }
  const unsigned status = exchange->status();
  if (status < 200 || status > 299) {
    log_target.error("Failed to download ZIP: {} returned status {}", url, http::status_text(status));
    co_return std::nullopt;
  }
  // Held on disk, not in memory: a device has little of the latter.
  auto making = async::run_file_work([&programs] { return file::make_unique_file(programs, DOWNLOAD_PREFIX); });
  auto download = co_await std::move(making);
  if (!download) {
    log_target.error("Failed to read bytes from HTTP response: {}", download.error());
    co_return std::nullopt;
  }
  auto reading = exchange->read_body_to_file(download->path());
  auto body = co_await std::move(reading);
  if (!body) {
    log_target.error("Failed to read bytes from HTTP response: {}",
                     body.error().kind == http::ErrorKind::body_too_large ? too_large() : body.error().text());
    // What came of it may be most of the disk: removed where the loop does not wait for it.
    auto removing = async::run_file_work([&download] { const file::OwnedPath removed(std::move(*download)); });
    co_await std::move(removing);
    co_return std::nullopt;
  }
  co_return std::move(*download);
}

}  // namespace velmora::parts::deploy
