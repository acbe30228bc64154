#pragma once
// Writing to a file descriptor whole.

#include <string_view>

namespace velmora::fd_io {

// Writes every byte of `data`, resuming after short writes and interruptions. False with errno set on failure.
bool write_all(int descriptor, std::string_view data);

}  // namespace velmora::fd_io
