#pragma once
// Replacing a file whole, so that readers see the old content or the new one and never a part of either.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::file {

// Writes `content` to a new file beside `file` and renames it over `file`. The new file is made with mode 0600
// and given `mode` before anything is written to it, so content meant for its owner alone is never readable by
// others, whatever the mode of the file it replaces. It belongs to the process's user. On failure the old file
// is left as it was and the error is the system's text: "Permission denied (os error 13)".
Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode);

}  // namespace velmora::file
