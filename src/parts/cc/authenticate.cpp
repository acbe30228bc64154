/*
 * Logs in through a freshly made AgentApi and keeps only the command-and-control channel and token
 * of a successful answer.
 */
#include "parts/cc/authenticate.hpp"

#include "parts/api/agent_api.hpp"

namespace velmora::parts::cc::cc_handler {

boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
  auto agent_api = api::make_agent_api();
  auto answer = co_await agent_api.authorize();
  if (!answer) co_return std::nullopt;
  auto& grant = answer->command_and_control_channel;
  co_return ApiSocketCreds{std::move(grant.channel), std::move(grant.token)};
}

}  // namespace velmora::parts::cc::cc_handler
