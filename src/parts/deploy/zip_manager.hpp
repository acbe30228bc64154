#pragma once
// A program's bundle: a zip archive downloaded from its address and unpacked into the program's own directory
// below the programs directory, replacing what was there. The archive goes to a file of its own in the programs
// directory and is unpacked into a fresh tree beside the program's directory (staging.hpp), which takes the
// program's place only when the deployment installs it, once the old container is gone: a failed step, or a
// deployment that fails before then, leaves the old content as it was. What a bundle may cost the disk is
// bounded (bundle_bounds.hpp): a bundle refused there fails as a damaged archive does.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "parts/deploy/bundle_bounds.hpp"
#include "parts/deploy/staging.hpp"

namespace velmora::parts::deploy {

class ZipManager {
 public:
  // Appends "/" unless the text is empty or already ends in "/" or a backslash.
  static std::string ensure_trailing_slash(std::string text);

  // The bundle unpacked and sealed beside the program's directory, ready to take its place; nothing on failure,
  // which is logged once at ERROR. Either way the step's other files are gone when it returns, and the program's
  // directory is as it was.
  boost::asio::awaitable<std::optional<StagedBundle>> download_and_extract_zip(std::string bundle_url,
                                                                               std::string program_id,
                                                                               BundleDownloadBounds bounds = {}) const;

  // Puts the unpacked bundle in the place of the program's directory; the tree that now holds the old content,
  // for discard_bundle once nothing can run on it any more, or restore_bundle. Nothing after an ERROR line, with
  // the old content kept.
  boost::asio::awaitable<std::optional<StagedBundle>> install_bundle(StagedBundle bundle) const;
  // Puts the old content that install_bundle replaced back in the program's place; the new content goes.
  boost::asio::awaitable<void> restore_bundle(StagedBundle replaced) const;
  // Removes an unpacked bundle that will not be installed, or the old content that one replaced.
  boost::asio::awaitable<void> discard_bundle(StagedBundle bundle) const;

 private:
  // The step itself: true with `staged` set on success.
  boost::asio::awaitable<bool> fetch_and_unpack(std::string bundle_url, std::string program_id,
                                                BundleDownloadBounds bounds,
                                                std::optional<StagedBundle>& staged) const;
};

// Whether an entry name may be written below the bundle directory: no NUL, not absolute, and no ".." that
// climbs above the start.
bool is_safe_entry_name(std::string_view name);

}  // namespace velmora::parts::deploy
