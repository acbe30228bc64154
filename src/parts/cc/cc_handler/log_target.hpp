#pragma once
// The one target that the records of the handler's files name.

#include "platform/log/logger.hpp"

namespace velmora::parts::cc::cc_handler::detail {

inline constexpr logging::Target log_target{"velmora::parts::cc::cc_handler"};

}  // namespace velmora::parts::cc::cc_handler::detail
