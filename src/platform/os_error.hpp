#pragma once
// The display text of an operating system error, as the agent's log shows it.

#include <string>

namespace velmora {

// "No such file or directory (os error 2)". Thread-safe.
std::string os_error_text(int error_number);

}  // namespace velmora
