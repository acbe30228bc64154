#pragma once
// The logger that the sources of velmora::parts::skelmar share.

#include "platform/log/logger.hpp"

namespace velmora::parts::skelmar {

inline constexpr logging::Target log_target{"velmora::parts::skelmar"};

}  // namespace velmora::parts::skelmar
