#pragma once
// The logger that the sources of velmora::channel_manager share.

#include "platform/log/logger.hpp"

namespace velmora::channel_manager {

inline constexpr logging::Target log_target{"velmora::channel_manager::manager"};

}  // namespace velmora::channel_manager
