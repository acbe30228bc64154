#include "platform/file/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace velmora::file {
namespace {

// Between the replaced name and what mkostemp puts in place of "XXXXXX": a name nobody else gives a file, so
// that a sweep after a cut-off process never takes an operator's "default.yml.backup".
constexpr std::string_view TEMPORARY_INFIX = ".corvane-tmp-";
constexpr std::string_view TEMPORARY_MARKER = "XXXXXX";
// The mode of a file kept by owner and mode that was not there yet.
constexpr mode_t NEW_FILE_MODE = 0600;

std::function<int(WriteStep)>& write_step_hook() {
  static std::function<int(WriteStep)> hook;
  return hook;
}

// Whether `step` may go ahead; false with errno set where a test refuses it.
bool step_allowed(WriteStep step) {
  const auto& hook = write_step_hook();
  if (!hook) return true;
  if (const int refused = hook(step)) {
    errno = refused;
    return false;
  }
  return true;
}

struct Failure {
  int error = 0;
  bool not_replaceable = false;
};

// Errors of making a file in a directory that say the directory takes no new file, though the file in it may
// be writable.
bool refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// What the new file is given before its content: a mode, or the owner, group and mode of `keep`.
struct Attributes {
  mode_t mode = 0;
  const struct stat* keep = nullptr;
};

bool give_attributes(int fd, const Attributes& attributes, Failure& failure) {
  if (attributes.keep == nullptr) return ::fchmod(fd, attributes.mode) == 0;
  const struct stat& old = *attributes.keep;
  // Only a file of someone else's is given away, so that a user's own file never needs root. The owner comes
  // first: a change of owner may clear bits of the mode.
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    failure.not_replaceable = errno == EPERM;
    return false;
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

std::optional<Failure> replace(const std::filesystem::path& file, std::string_view content,
                               const Attributes& attributes) {
  // The file is made with mode 0600 (less under a stricter umask): nobody else can open it meanwhile. Close on
  // exec, so that no child process started meanwhile on another thread holds it.
  std::string temporary = file.string() + std::string(TEMPORARY_INFIX) + std::string(TEMPORARY_MARKER);
  fd_io::UniqueFd fd(step_allowed(WriteStep::make_temporary) ? ::mkostemp(temporary.data(), O_CLOEXEC) : -1);
  if (!fd) return Failure{errno, refuses_new_files(errno)};
  Failure failure;
  bool ok = give_attributes(fd.get(), attributes, failure) && step_allowed(WriteStep::write_temporary) &&
            fd_io::write_all(fd.get(), content) && step_allowed(WriteStep::sync_temporary) && ::fsync(fd.get()) == 0;
  failure.error = ok ? 0 : errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    failure.error = errno;
  }
  if (ok && (!step_allowed(WriteStep::rename_temporary) || ::rename(temporary.c_str(), file.c_str()) != 0)) {
    ok = false;
    failure.error = errno;
    // A file that is a mount point of its own (bound into a container, say) cannot be renamed over.
    failure.not_replaceable = errno == EBUSY;
  }
  if (ok) return std::nullopt;
  ::unlink(temporary.c_str());
  return failure;
}

// The whole content of the open file, of `size` bytes as it said; false with errno set on failure.
bool read_whole(int fd, std::size_t size, std::string& text) {
  text.assign(size, '\0');
  std::size_t used = 0;
  while (used < size) {
    const ssize_t got = ::pread(fd, text.data() + used, size - used, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return true;
}

bool write_at(int fd, WriteStep step, std::string_view data, off_t offset) {
  return step_allowed(step) && fd_io::write_all_at(fd, data, offset);
}

bool sync_step(int fd, WriteStep step) { return step_allowed(step) && ::fsync(fd) == 0; }

bool cut_to(int fd, WriteStep step, std::size_t length) {
  return step_allowed(step) && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

}  // namespace

Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  if (const auto failed = replace(file, content, Attributes{mode, nullptr})) {
    return unexpected(os_error_text(failed->error));
  }
  return {};
}

Result<void, ReplaceError> replace_file(const std::filesystem::path& file, std::string_view content,
                                        KeepOwnerAndMode) {
  struct stat old {};
  const bool had_old = ::stat(file.c_str(), &old) == 0;
  const auto failed = replace(file, content, had_old ? Attributes{0, &old} : Attributes{NEW_FILE_MODE, nullptr});
  if (failed) return unexpected(ReplaceError{os_error_text(failed->error), failed->not_replaceable});
  return {};
}

Result<void, std::string> rewrite_in_place(const std::filesystem::path& file, std::string_view content,
                                           const Padding& padding) {
  const auto failed = [] { return unexpected(os_error_text(errno)); };
  fd_io::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return failed();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return failed();
  }
  std::string old;
  if (!read_whole(fd.get(), static_cast<std::size_t>(info.st_size), old)) return failed();
  if (old == content) return {};
  const std::size_t old_length = old.size();

  if (content.size() > old_length) {
    // Lengthened first, so that the disk space is taken while the file still says what it said; where the old
    // text cannot be lengthened to exactly the new length the overwrite alone lengthens the file.
    const auto longer_old = padding(old, content.size());
    if (longer_old && longer_old->size() == content.size()) {
      const std::string_view tail = std::string_view(*longer_old).substr(old_length);
      if (!write_at(fd.get(), WriteStep::lengthen, tail, static_cast<off_t>(old_length)) ||
          !sync_step(fd.get(), WriteStep::sync_lengthened)) {
        const int error = errno;
        (void)::ftruncate(fd.get(), static_cast<off_t>(old_length));
        (void)::fsync(fd.get());
        errno = error;
        return failed();
      }
    }
  }

  // A shorter text is written as long as the old one, so that no part of the old one is left after it.
  std::optional<std::string> longer_new;
  if (content.size() < old_length) longer_new = padding(content, old_length);
  const std::string_view written = longer_new ? std::string_view(*longer_new) : content;
  if (!write_at(fd.get(), WriteStep::overwrite, written, 0) || !sync_step(fd.get(), WriteStep::sync_overwritten)) {
    // Whatever the failed write left is put back as it was, if the disk still takes it.
    const int error = errno;
    if (fd_io::write_all_at(fd.get(), old, 0)) (void)::ftruncate(fd.get(), static_cast<off_t>(old_length));
    (void)::fsync(fd.get());
    errno = error;
    return failed();
  }
  if (written.size() > content.size() &&
      (!cut_to(fd.get(), WriteStep::shorten, content.size()) || !sync_step(fd.get(), WriteStep::sync_shortened))) {
    // Only the padding is left over, which says nothing: the file holds the new text.
    return {};
  }
  if (fd.close() != 0) return failed();
  return {};
}

std::optional<std::string_view> replaced_by_temporary(std::string_view name) {
  const std::size_t suffix = TEMPORARY_INFIX.size() + TEMPORARY_MARKER.size();
  if (name.size() <= suffix) return std::nullopt;
  const auto replaced = name.substr(0, name.size() - suffix);
  if (name.substr(replaced.size(), TEMPORARY_INFIX.size()) != TEMPORARY_INFIX) return std::nullopt;
  const auto marker = name.substr(name.size() - TEMPORARY_MARKER.size());
  if (!std::ranges::all_of(marker, text::is_ascii_alphanumeric)) return std::nullopt;
  return replaced;
}

void remove_leftover_temporaries(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const auto directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const auto own_name = file.filename().string();
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (replaced_by_temporary(name) != std::string_view(own_name)) continue;
    // Only a file: whatever else bears such a name was not made here.
    std::error_code ignored;
    if (entry->is_regular_file(ignored) && !entry->is_symlink(ignored)) fs::remove(entry->path(), ignored);
  }
}

void set_write_step_hook(std::function<int(WriteStep)> hook) { write_step_hook() = std::move(hook); }

}  // namespace velmora::file
