#pragma once
// Putting an unpacked bundle in the place of a program's directory.

#include <filesystem>
#include <string>

#include "platform/file/owned_path.hpp"
#include "platform/result.hpp"

namespace velmora::parts::deploy {

// Puts the unpacked `staging` directory in the place of `directory` (whatever is there goes), or the error. On
// failure the old content is where it was.
Result<void, std::string> replace_directory(file::OwnedPath& staging, const std::filesystem::path& directory);

}  // namespace velmora::parts::deploy
