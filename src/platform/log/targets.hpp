#pragma once
// Targets of the platform layers that stand in for third-party client libraries. They lie outside
// "velmora" so that the agent's own filters never let them through.

#include <string_view>

namespace velmora::logging {
inline constexpr std::string_view HTTP_CLIENT_TARGET = "platform::http_client";
inline constexpr std::string_view DOCKER_CLIENT_TARGET = "platform::docker_client";
}  // namespace velmora::logging
