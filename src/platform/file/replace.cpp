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

namespace velmora::file {
namespace {

// What mkostemp puts in place of its template's "XXXXXX".
constexpr std::string_view TEMPORARY_MARKER = "XXXXXX";
// The mode of a file kept by owner and mode that was not there yet.
constexpr mode_t NEW_FILE_MODE = 0600;

struct Failure {
  int error = 0;
  bool not_replaceable = false;
};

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
  std::string temporary = file.string() + "." + std::string(TEMPORARY_MARKER);
  fd_io::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return Failure{errno, true};
  Failure failure;
  bool ok = give_attributes(fd.get(), attributes, failure) && fd_io::write_all(fd.get(), content) &&
            ::fsync(fd.get()) == 0;
  failure.error = ok ? 0 : errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    failure.error = errno;
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    failure.error = errno;
  }
  if (ok) return std::nullopt;
  ::unlink(temporary.c_str());
  return failure;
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

std::optional<std::string_view> replaced_by_temporary(std::string_view name) {
  const std::size_t suffix = 1 + TEMPORARY_MARKER.size();
  if (name.size() <= suffix || name[name.size() - suffix] != '.') return std::nullopt;
  const auto marker = name.substr(name.size() - TEMPORARY_MARKER.size());
  const bool alphanumeric = std::all_of(marker.begin(), marker.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alphanumeric) return std::nullopt;
  return name.substr(0, name.size() - suffix);
}

}  // namespace velmora::file
