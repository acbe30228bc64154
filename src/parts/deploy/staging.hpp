#pragma once
// The bundle step's own entries in the programs directory: the downloaded archive, the directory it is unpacked
// into and the holder of the directory it replaces. Each is removed when its step ends; a process killed before
// that leaves them behind, so they are swept at start-up and before each deployment.

#include <filesystem>
#include <string_view>

namespace velmora::parts::deploy {

// A random part follows each prefix. The leading "." keeps them apart from program ids.
inline constexpr std::string_view DOWNLOAD_PREFIX = ".bundle-";
inline constexpr std::string_view STAGING_PREFIX = ".deploy-";
inline constexpr std::string_view REPLACED_PREFIX = ".replaced-";

// Whether `name`, an entry of the programs directory, is one of the bundle step's own.
bool is_staging_entry(std::string_view name);

// Removes every such entry of `programs`, with its contents; nothing else is touched. A missing directory has
// none. What cannot be removed is logged at WARN and left for the next sweep. Blocks on the disk.
void remove_staging_leftovers(const std::filesystem::path& programs);

}  // namespace velmora::parts::deploy
