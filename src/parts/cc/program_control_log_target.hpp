#pragma once
// The logger that the sources of velmora::parts::cc::program_control share.

#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_control {

inline constexpr logging::Target log_target{"velmora::parts::cc::program_control"};

}  // namespace velmora::parts::cc::program_control
