#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::fd_io {

Result<std::string, int> read_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno);
  if (S_ISDIR(info.st_mode)) return unexpected(EISDIR);
  // Files of /proc say 0 for their size: the read goes on until the end, whatever the size said. One byte more
  // than the size lets the read that finds the end do so without growing the text.
  constexpr std::size_t first_piece = 16 * 1024;
  std::string text(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : first_piece, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

bool write_all(int descriptor, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(descriptor, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool write_all_at(int descriptor, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t written = ::pwrite(descriptor, data.data(), data.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

}  // namespace velmora::fd_io
