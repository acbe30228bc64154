#pragma once
// State shared by the long-running tasks: whether the cloud is reachable, and whether log streaming
// follows the current programs. Each is locked for one read or one write and released at once.

#include <cstdint>

#include "platform/async/mutex.hpp"

namespace velmora::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

// Written only by the online check.
using SharedConnectionMode = async::Shared<ConnectionMode>;
// Cleared by whoever changes what log streaming should follow; set only by the program-logs supervisor.
using SharedProgramLogsCurrent = async::Shared<bool>;

}  // namespace velmora::parts::cc::cc_global
