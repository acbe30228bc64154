#pragma once
// The logger that the sources of velmora::parts::cc::program_logs share.

#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_logs {

inline constexpr logging::Target log_target{"velmora::parts::cc::program_logs"};

}  // namespace velmora::parts::cc::program_logs
