#pragma once
// Unpacking a downloaded bundle into a directory of its own, within what the device can hold.

#include <filesystem>
#include <string>

namespace velmora::parts::deploy {

// Unpacks the archive in `archive_file` into `staging`, which exists and is empty. Lines and errors name the
// paths below `directory`, where the files will be once the staging directory has replaced it. Logs its own
// failure. Blocks on the disk.
bool extract(const std::filesystem::path& archive_file, const std::filesystem::path& staging,
             const std::string& directory, const std::string& program_id);

}  // namespace velmora::parts::deploy
