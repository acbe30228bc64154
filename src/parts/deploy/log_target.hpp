#pragma once
// The logger that the sources of velmora::parts::deploy share.

#include "platform/log/logger.hpp"

namespace velmora::parts::deploy {

inline constexpr logging::Target log_target{"velmora::parts::deploy"};

}  // namespace velmora::parts::deploy
