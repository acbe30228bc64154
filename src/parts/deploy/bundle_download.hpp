#pragma once
// A bundle's answer from its address into a file of the bundle step's own in the programs directory, bounded in
// time and in size: whoever serves the address chooses how slowly and how much it sends.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "parts/deploy/bundle_bounds.hpp"
#include "platform/file/owned_path.hpp"

namespace velmora::parts::deploy {

// Downloads `url` into a new file of `programs`, within `bounds.time_limit` and no larger than what leaves
// FREE_SPACE_MARGIN free there (download_room, measured when the download starts). Every failure is logged once
// with the bundle step's line for it and gives nothing; the partial file is gone by then. No file work runs on
// the caller's thread.
boost::asio::awaitable<std::optional<file::OwnedPath>> download_bundle(std::string url, std::filesystem::path programs,
                                                                       BundleDownloadBounds bounds);

}  // namespace velmora::parts::deploy
