#pragma once
// What the agent hands the channel manager: its identity for the grants call, and the program-log positions and
// frames the manager may touch.

#include <memory>

#include "channel_manager/api.hpp"
#include "channel_manager/program_log_hooks.hpp"
#include "parts/config.hpp"

namespace velmora::parts::api {
class AgentApi;
}  // namespace velmora::parts::api

namespace velmora::parts::cc {

// The agent id and secret of the configuration (fatal when missing, as the getters are).
channel_manager::AgentCredentials channel_credentials(const config::AgentConfig& config);

// The grants client for the cloud that `cloud` reaches, with its configuration's identity.
std::shared_ptr<channel_manager::ChannelApiClient> channel_api_for_cloud(const api::AgentApi& cloud);

// The log positions and program-log frames of parts::cc::program_logs. Holds no state.
std::shared_ptr<channel_manager::ProgramLogHooks> program_log_hooks();

}  // namespace velmora::parts::cc
