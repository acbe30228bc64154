#pragma once
// The operating system name and the machine identity sent at login. Both end the process when they fail.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::parts::api {

// "linux" or "windows" from the kernel's operating-system type; fatal QVX-E10005 when it cannot be read,
// QVX-E10004 for any other type.
std::string_view get_operating_system_name();

// 64 lower-case hex digits: HMAC-SHA256 under the built-in identity key over the core count, the CPU vendor
// and the system id. Fatal QVX-E10006 when the system id cannot be read.
std::string get_machine_id();

struct MachineIdError {
  std::string name;
  std::string description;
  std::string text() const { return name + ": " + description; }  // "{name}: {description}"
};
// The text the identity is computed over: core count, CPU vendor and system id, without separators.
Result<std::string, MachineIdError> machine_id_input();

}  // namespace velmora::parts::api
