#pragma once
// The logger that the sources of velmora::parts::api share.

#include "platform/log/logger.hpp"

namespace velmora::parts::api {

inline constexpr logging::Target log_target{"velmora::parts::api"};

}  // namespace velmora::parts::api
