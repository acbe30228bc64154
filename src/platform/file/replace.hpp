#pragma once
// Replacing a file whole, so that readers see the old content or the new one and never a part of either.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::file {

// Writes `content` to a new file beside `file` and renames it over `file`. The new file is made with mode 0600
// and given `mode` before anything is written to it, so content meant for its owner alone is never readable by
// others, whatever the mode of the file it replaces. It belongs to the process's user. On failure the old file
// is left as it was and the error is the system's text: "Permission denied (os error 13)".
Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Asks replace_file for a new file that keeps the owner, group and mode of the file it replaces (a file that is
// not there yet gets mode 0600 and the process's user).
struct KeepOwnerAndMode {};
inline constexpr KeepOwnerAndMode keep_owner_and_mode{};

struct ReplaceError {
  // The system's text, as above.
  std::string message;
  const std::string& text() const { return message; }
  // Nothing could be made beside the file, or the old owner could not be given to the new file (only root can
  // give a file away): no replacement can keep this file, and only rewriting it where it stands would change it.
  // False for a failure that a rewrite in place would meet too (a full disk, say).
  bool not_replaceable = false;
};

// As above, keeping the old file's owner, group and mode.
Result<void, ReplaceError> replace_file(const std::filesystem::path& file, std::string_view content,
                                        KeepOwnerAndMode);

// The name of the file that a temporary file of replace_file named `name` was to replace, when `name` has the
// form of one (the replaced name, "." and six letters or digits); for sweeping up after a process cut off mid-way.
std::optional<std::string_view> replaced_by_temporary(std::string_view name);

}  // namespace velmora::file
