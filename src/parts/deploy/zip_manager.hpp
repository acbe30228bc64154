#pragma once
// A program's bundle: a zip archive downloaded from its address and unpacked into the program's own directory
// below the programs directory, replacing what was there. The archive goes to a file of its own in the programs
// directory and is unpacked into a fresh directory beside the program's, which takes the program's place only
// when every entry has been written: a failed step leaves the old content as it was. What a bundle may cost the
// disk is bounded (bundle_bounds.hpp): a bundle refused there fails as a damaged archive does.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "parts/deploy/bundle_bounds.hpp"

namespace velmora::parts::deploy {

class ZipManager {
 public:
  // Appends "/" unless the text is empty or already ends in "/" or a backslash.
  static std::string ensure_trailing_slash(std::string text);

  // True on success; every failure is logged once at ERROR. The step's own files are gone when it returns.
  boost::asio::awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                        BundleDownloadBounds bounds = {}) const;
};

// Whether an entry name may be written below the bundle directory: no NUL, not absolute, and no ".." that
// climbs above the start.
bool is_safe_entry_name(std::string_view name);

}  // namespace velmora::parts::deploy
