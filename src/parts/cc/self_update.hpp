#pragma once
// The self-update script: a bash script that asks the update server for a newer release, downloads it, checks
// its signature and version, and swaps it in while the agent's service is stopped.

#include <string>
#include <string_view>

namespace velmora::parts::cc::program_control {

// Replaced by the update server base address when the script is written.
inline constexpr std::string_view UPGRADE_CHECK_HOST_PLACEHOLDER = "{{UPGRADE_CHECK_HOST}}";

// The script as built into the agent, the update public key in place and the server address still open.
std::string_view self_update_script_template();

// The script that asks `update_server_base` (scheme and host, no trailing slash).
std::string self_update_script(std::string_view update_server_base);

}  // namespace velmora::parts::cc::program_control
