#pragma once
// Replacing a file whole, so that readers see the old content or the new one and never a part of either.

#include <sys/types.h>

#include <filesystem>
#include <functional>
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
  // The file cannot be replaced where it is, though it may be writable itself: its directory refuses new files
  // (no permission, a read-only mount beside a writable file), the old owner cannot be given to a new file (only
  // root can give a file away), or the file is a mount point of its own. False for every other failure (a full
  // disk or quota, a missing directory, an I/O error), which a rewrite in place would meet too or make worse.
  bool not_replaceable = false;
};

// As above, keeping the old file's owner, group and mode.
Result<void, ReplaceError> replace_file(const std::filesystem::path& file, std::string_view content,
                                        KeepOwnerAndMode);

// `text` lengthened to at least `length` bytes by something that changes nothing of what it says to its readers
// (for a configuration, a comment line at its end), or no value where nothing can.
using Padding = std::function<std::optional<std::string>(std::string_view text, std::size_t length)>;

// Rewrites `file` where it stands, keeping its inode and so its owner and mode, for a file that replace_file
// cannot replace. Each step is made durable before the next, and after each the file holds a whole text: the
// old, the old lengthened by `padding`, the new lengthened by `padding`, or the new.
// - A longer new text first lengthens the old one to the new length, which also takes the disk space the new
//   text needs: a full disk then fails the rewrite and the file is cut back to the old text, byte for byte.
// - The new text then goes over the old in one write that never leaves the file shorter than it was: a shorter
//   new text is written lengthened by `padding` to the old length, and only then is the file cut to the new
//   length. (A text that `padding` cannot lengthen is written as it is and the file cut after it, so that a cut
//   between the two leaves the old text's end after the new: callers pass texts that can be lengthened.)
// What no file system promises is a write torn in the middle by a power cut; that one write is as small as the
// file. An unchanged file is not written at all. On failure the error is the system's text.
Result<void, std::string> rewrite_in_place(const std::filesystem::path& file, std::string_view content,
                                           const Padding& padding);

// The name of the file that a temporary file of replace_file named `name` was to replace, when `name` has the
// form of one (the replaced name, ".corvane-tmp-" and six letters or digits); for sweeping up after a process cut
// off mid-way.
std::optional<std::string_view> replaced_by_temporary(std::string_view name);

// Removes the temporary files of replace_file that a process cut off mid-way left beside `file` (they may hold
// what `file` keeps from others: a secret, a key), and nothing else. Blocks; failures are ignored.
void remove_leftover_temporaries(const std::filesystem::path& file);

// The steps of the writers above that change what is on the disk, in their order.
enum class WriteStep {
  make_temporary,
  write_temporary,
  sync_temporary,
  rename_temporary,
  lengthen,
  sync_lengthened,
  overwrite,
  sync_overwritten,
  shorten,
  sync_shortened,
};

// For tests: called before each step. A non-zero result fails the step with that errno, as if the system had
// refused it; an exception ends the writer at once, with nothing cleaned up, as a power cut would. Set it only
// while no writer runs; an empty function (the default) costs one test per step.
void set_write_step_hook(std::function<int(WriteStep)> hook);

}  // namespace velmora::file
