#pragma once
// The pieces of a WireGuard refresh: its two cloud requests (the local-state report and the configuration
// fetch) and the interface commands, `ip`, `wg-quick` and `sysctl`, the last two through `sudo`.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "platform/json/reader.hpp"

namespace velmora::parts::cc::wireguard {

inline constexpr std::string_view INTERFACE_NAME = "corvane0";
inline constexpr std::string_view LOCAL_STATE_PATH = "/agent/authenticated/local-state";
inline constexpr std::string_view CLOUD_LINK_CONFIG_PATH = "/agent/authenticated/cloud-link/config";

// The reply of the configuration fetch.
struct CloudLinkGetWireguardConfigResponse {
  std::string wireguard_config_file;  // the whole configuration file in standard base64; it holds the private key
};
constexpr auto json_record(json::Tag<CloudLinkGetWireguardConfigResponse>) {
  return json::record<CloudLinkGetWireguardConfigResponse>(
      "struct CloudLinkGetWireguardConfigResponse",
      json::field("wireguardConfigFile", &CloudLinkGetWireguardConfigResponse::wireguard_config_file));
}

// The keys of WireGuard configurations, kept out of the texts that go to the log: `wg-quick` may quote a line
// of the file it reads in its error output.
class SecretFilter {
 public:
  inline static constexpr std::string_view REPLACEMENT = "[REDACTED]";

  // Remembers the values of the "PrivateKey" and "PresharedKey" lines of `configuration`.
  void add_configuration(std::string_view configuration);
  // `text` with every remembered key replaced by REPLACEMENT.
  std::string redact(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

// POSTs the device's routes; logs the outcome, including routes that could not be read (then nothing is sent).
// Blocks a thread set aside for blocking work while `ip` runs.
boost::asio::awaitable<void> api_req_push_local_state_to_cloud(api::AgentApiFactory make_api = {});

// The latest configuration, or none after logging why.
boost::asio::awaitable<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config(
    api::AgentApiFactory make_api = {});

// `sudo wg-quick down`, when `ip link show` finds the interface. Blocks.
bool bring_down_wireguard_interface(std::string_view interface_name, const SecretFilter& secrets = {});
// `sudo wg-quick up`. Blocks.
bool bring_up_wireguard_interface(std::string_view interface_name, const SecretFilter& secrets = {});
// `sudo sysctl net.ipv4.ip_forward=1`; logs the outcome. Blocks.
void enable_packet_forwarding();

}  // namespace velmora::parts::cc::wireguard
