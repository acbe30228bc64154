#pragma once
// A program id names a container, a directory and a file, so it must be one directory-name component.

#include <string_view>

#include "parts/constants.hpp"

namespace velmora::parts {

// Not empty, not "." or "..", and without "/" or NUL.
constexpr bool is_valid_program_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// What a deployment may name its program: one directory name that is none of the agent's own entries of the
// programs directory, the log positions ("log_positions") and the bundle step's staging entries, all of
// which start with "." (as do "." and "..").
constexpr bool is_deployable_program_id(std::string_view id) {
  return is_valid_program_id(id) && !id.starts_with('.') && id != constants::LOG_POSITIONS_SUBDIR;
}

}  // namespace velmora::parts
