#pragma once
// A program id names a container, a directory and a file, so it must be one directory-name component.

#include <string_view>

namespace velmora::parts {

// Not empty, not "." or "..", and without "/" or NUL.
constexpr bool is_valid_program_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace velmora::parts
