#pragma once
// Putting a staged bundle (staging.hpp) in the place of a program's directory, so that a process killed at any
// point leaves one of the two whole at the program's path, or can find it again at its next start.

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace velmora::parts::deploy {

enum class SwapMethod {
  // One atomic exchange of the two names (renameat2 RENAME_EXCHANGE): the program's path always holds a whole
  // tree. Where the file system cannot exchange, the swap goes on with two renames.
  exchange,
  // The old content into the staged tree first, then the new into the program's path (and the old where an
  // exchange leaves it); between the first two the program's path is missing and the staged tree holds both.
  two_renames,
};

// Moves the content of the complete staged tree `staged` to `directory`; what stood there goes into the tree's
// bundle entry, so that a second swap puts it back, and both directories are synced. Without anything at
// `directory` the content is simply moved there. On failure the old content is back where it was, unless putting
// it back failed too: then `directory` is missing and `staged` holds both, for the leftover sweep to restore.
// Blocks on the disk.
Result<void, std::string> swap_into_place(const std::filesystem::path& staged, const std::filesystem::path& directory,
                                          SwapMethod method = SwapMethod::exchange);

// When `directory` is missing, moves the content that the complete staged tree `staged` holds there: its bundle
// entry (the new content, or after an exchange the old), otherwise its old entry. True when it moved one.
// Blocks on the disk.
Result<bool, std::string> restore_into_place(const std::filesystem::path& staged,
                                             const std::filesystem::path& directory);

// Flushes the entries of `directory` (names added, renamed or removed) to the disk. Blocks on the disk.
Result<void, std::string> sync_directory(const std::filesystem::path& directory);

}  // namespace velmora::parts::deploy
