#pragma once
// The logger that the sources of velmora::parts::cc share.

#include "platform/log/logger.hpp"

namespace velmora::parts::cc {

inline constexpr logging::Target log_target{"velmora::parts::cc"};

}  // namespace velmora::parts::cc
