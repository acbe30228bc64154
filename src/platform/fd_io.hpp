#pragma once
// Owning a file descriptor, reading a file whole and writing to one whole.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace velmora::fd_io {

// A descriptor closed when its owner goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for callers that must know whether the close failed (a write's last error comes there).
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// The whole content of the file at `path`, or the errno of what failed: a directory there is EISDIR, not an
// exception (a stream's read of one throws from deep inside the library). Blocks.
Result<std::string, int> read_file(const char* path);

// Writes every byte of `data`, resuming after short writes and interruptions. False with errno set on failure.
bool write_all(int descriptor, std::string_view data);

// The same from `offset` on, leaving the descriptor's own offset where it was.
bool write_all_at(int descriptor, std::string_view data, off_t offset);

}  // namespace velmora::fd_io
