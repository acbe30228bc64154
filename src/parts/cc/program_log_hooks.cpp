/*
 * Adapts the agent's program-log storage to the channel manager's ProgramLogHooks:
 * AgentProgramLogHooks forwards each call to program_logs and keeps no state. The other functions
 * build the grants client from the configuration's agent id and secret and the cloud's base URL.
 */
#include "parts/cc/program_log_hooks.hpp"

#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/payload.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;

class AgentProgramLogHooks final : public channel_manager::ProgramLogHooks {
 public:
  asio::awaitable<Result<void, std::string>> set_refresh_tailing(std::string program_id, bool value) override {
    // Goes through modify_log_positions, which locks the program, loads, changes only
    // refresh_tailing and saves; while it is true, advance_log_position stores no line positions.
    auto saved = co_await program_logs::modify_log_positions(
        std::move(program_id), [value](program_logs::LogPositions& positions) { positions.refresh_tailing = value; });
    if (!saved) co_return unexpected(saved.error().text());
    co_return Result<void, std::string>{};
  }

  asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) override {
    co_await program_logs::update_log_position(std::move(program_id), std::move(timestamp));
  }

  asio::awaitable<void> rewind_log_position(std::string program_id, std::string timestamp) override {
    // Moves the position only earlier: the line time less 60 seconds is stored only when none is
    // stored or the stored one is larger.
    co_await program_logs::rewind_log_position(std::move(program_id), std::move(timestamp));
  }

  Result<std::string, std::string> program_log_frame(std::string_view message,
                                                     std::string_view timestamp) const override {
    auto frame = program_logs::create_payload(message, timestamp);
    // A frame that cannot be built passes its error through unchanged.
    if (!frame) return unexpected(std::move(frame).error());
    return frame->text();
  }
};

}  // namespace

channel_manager::AgentCredentials channel_credentials(const config::AgentConfig& config) {
  return {config.get_agent_id(), config.get_agent_secret()};
}

std::shared_ptr<channel_manager::ChannelApiClient> channel_api_for_cloud(const api::AgentApi& cloud) {
  return std::make_shared<channel_manager::ChannelApiClient>(channel_credentials(cloud.config()), cloud.base_url());
}

std::shared_ptr<channel_manager::ProgramLogHooks> program_log_hooks() {
  return std::make_shared<AgentProgramLogHooks>();
}

}  // namespace velmora::parts::cc
