#pragma once
// The logger that the sources of velmora::web_server share.

#include "platform/log/logger.hpp"

namespace velmora::web_server {

inline constexpr logging::Target log_target{"velmora::web_server"};

}  // namespace velmora::web_server
