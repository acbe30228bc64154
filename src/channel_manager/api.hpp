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
#include "platform/http/client.hpp"

namespace velmora::channel_manager {

inline constexpr std::string_view CHANNEL_GRANTS_PATH = "/agent/authenticated/web-socket-channels";
// The whole exchange, from sending until the reply body has been read.
inline constexpr std::chrono::milliseconds CHANNEL_GRANTS_TIMEOUT = std::chrono::seconds(30);

// The agent's identity towards the cloud, read from its configuration by whoever builds the client.
struct AgentCredentials {
  std::string agent_id;
  std::string agent_secret;
};

// Stateless between calls; safe to call from several tasks at once. Every failure is logged at ERROR under
// "velmora::channel_manager::api" and yields no value.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  // The grants of the cloud at `base_url` (scheme and host, no trailing slash), asked with `credentials`.
  ChannelApiClient(AgentCredentials credentials, std::string base_url,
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
