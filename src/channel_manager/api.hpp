#pragma once
// The cloud call of the channel manager: the current channel grants.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "platform/http/client.hpp"

namespace velmora::parts::api {
class AgentApi;
}  // namespace velmora::parts::api

namespace velmora::channel_manager {

inline constexpr std::string_view CHANNEL_GRANTS_PATH = "/agent/authenticated/web-socket-channels";
// The whole exchange, from sending until the reply body has been read.
inline constexpr std::chrono::milliseconds CHANNEL_GRANTS_TIMEOUT = std::chrono::seconds(30);

// Stateless between calls; safe to call from several tasks at once. Every failure is logged at ERROR under
// "velmora::channel_manager::api" and yields no value.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  // The grants of the cloud that `cloud` reaches, with its identity: the agent id and secret of its configuration
  // (fatal when missing) and its base address.
  static std::shared_ptr<ChannelApiClient> for_cloud(const parts::api::AgentApi& cloud);
  // For tests: another base address (scheme and host, no trailing slash) and time-out.
  ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                   std::chrono::milliseconds timeout = CHANNEL_GRANTS_TIMEOUT);

  // One GET per call, never retried.
  boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  http::Client client_;
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velmora::channel_manager
