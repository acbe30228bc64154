#include "platform/file/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace velmora::file {

Result<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  // The file is made with mode 0600 (less under a stricter umask): nobody else can open it meanwhile. Close on
  // exec, so that no child process started meanwhile on another thread holds it.
  std::string temporary = file.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  bool ok = ::fchmod(fd, mode) == 0 && fd_io::write_all(fd, content) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(std::exchange(fd, -1)) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) return {};
  ::unlink(temporary.c_str());
  return unexpected(os_error_text(error));
}

}  // namespace velmora::file
