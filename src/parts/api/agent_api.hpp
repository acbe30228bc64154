#pragma once
// The cloud REST API client: the request rules every call shares, and the login.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parts/api/device_programs.hpp"
#include "parts/config.hpp"
#include "platform/http/client.hpp"
#include "platform/json/reader.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api {

// The whole login request, from sending until the reply body has been read.
inline constexpr std::chrono::milliseconds LOGIN_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::string_view AUTHENTICATE_PATH = "/agent/authenticate";

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};
constexpr auto json_record(json::Tag<CommandAndControlChannelResponse>) {
  return json::record<CommandAndControlChannelResponse>(
      "struct CommandAndControlChannelResponse", json::field("channel", &CommandAndControlChannelResponse::channel),
      json::field("token", &CommandAndControlChannelResponse::token));
}

struct SkelmarTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};
constexpr auto json_record(json::Tag<SkelmarTunnelResponse>) {
  return json::record<SkelmarTunnelResponse>("struct SkelmarTunnelResponse",
                                             json::field("consumerToken", &SkelmarTunnelResponse::consumer_token),
                                             json::field("producerToken", &SkelmarTunnelResponse::producer_token));
}

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  SkelmarTunnelResponse skelmar_tunnel;
};
constexpr auto json_record(json::Tag<AuthorizeResponse>) {
  return json::record<AuthorizeResponse>(
      "struct AuthorizeResponse",
      json::field("commandAndControlChannel", &AuthorizeResponse::command_and_control_channel),
      json::field("skelmarTunnel", &AuthorizeResponse::skelmar_tunnel));
}

struct AuthorizeError {
  std::string message;
};
constexpr auto json_record(json::Tag<AuthorizeError>) {
  return json::record<AuthorizeError>("struct AuthorizeError", json::field("message", &AuthorizeError::message));
}

// The login body: eight text members, always written in the byte order of their keys.
struct AuthorizeRequest {
  std::string agent_id;
  std::string agent_secret;
  std::string agent_version;
  std::string architecture;
  std::string device_info;
  std::string kernel_config;
  std::string machine_id;
  std::string operating_system;
  // Compact JSON, or why a member cannot be written (a configured value that is not valid UTF-8).
  Result<std::string, std::string> to_json() const;
};

class AgentApi {
 public:
  // Reads "config/default.yml" and uses the built-in cloud API address.
  AgentApi();
  // For tests: another configuration, base address (scheme and host, no trailing slash) and login time-out.
  AgentApi(config::AgentConfig config, std::string base_url, std::chrono::milliseconds login_timeout = LOGIN_TIMEOUT);

  // Logs in. Nothing on any failure; why, only at DEBUG under "velmora::parts::api". Runs `uname` and reads
  // the device's files on a blocking-work thread.
  boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize();
  // The device's programs. Nothing on any failure; each is logged at ERROR under "velmora::parts::api".
  boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> get_device_programs();
  // Tells the cloud that the relay configuration it asked for is in place; logs the answer, nothing when
  // there is none.
  boost::asio::awaitable<void> notify_relay_changes_completed();

  // A request to base address + `path` with the JSON headers and, for every call but the login, "Agent-Id"
  // and "Agent-Secret" from the configuration (a missing one is fatal).
  http::Request request(std::string method, std::string_view path, std::string body, bool with_identity = true) const;
  // Calls succeed on status 200 alone.
  static bool succeeded(unsigned status) { return status == 200; }

  const std::string& base_url() const { return base_url_; }
  const config::AgentConfig& config() const { return config_; }
  http::Client& client() { return client_; }

 private:
  config::AgentConfig config_;
  http::Client client_;
  std::string base_url_;
  std::chrono::milliseconds login_timeout_;
};

// Makes the AgentApi of one use. Empty: the surroundings' (see make_agent_api).
using AgentApiFactory = std::function<AgentApi()>;

// The AgentApi of one use: from `factory` when it is set, otherwise from the installed surroundings'
// (parts/surroundings.hpp), which make the agent's own (config/default.yml and the built-in cloud address) unless
// they name another.
AgentApi make_agent_api(const AgentApiFactory& factory = {});

}  // namespace velmora::parts::api
