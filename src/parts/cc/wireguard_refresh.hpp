#pragma once
// Keeping the WireGuard cloud link current. One refresh reports the device's routes, fetches the latest
// configuration, rewrites the interface's file, restarts the interface, ensures packet forwarding and tells the
// cloud that the relay changes are in place. It runs on each change to online mode and on the command
// "wireguard:let-latest-config". Two refreshes never interleave their interface and file steps: a later one
// waits for the running one's, and only for those.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "parts/api/agent_api.hpp"
#include "parts/cc/wireguard.hpp"

namespace velmora::parts::cc {

// Between taking the interface down and writing its file.
inline constexpr std::chrono::seconds INTERFACE_DOWN_PAUSE{5};
// The file holds the interface's private key.
inline constexpr unsigned WIREGUARD_CONFIG_FILE_MODE = 0600;

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// The device's local time of day.
TimeOfDay local_time_of_day();
// 05:00:00 to 05:02:59, when a refresh does nothing.
bool in_quiet_window(TimeOfDay time);

struct RefreshSettings {
  api::AgentApiFactory make_api;  // empty: the surroundings' (make_agent_api)
  std::chrono::milliseconds down_pause = INTERFACE_DOWN_PAUSE;
  std::function<TimeOfDay()> clock;  // empty: local_time_of_day
};

// Logs that the command arrived, starts a refresh as a task of its own and returns at once.
void handle_request_to_get_latest_wireguard_config();

// Starts a refresh as a task of its own, on the threads set aside for blocking work; nobody waits for it.
void start_latest_wireguard_config(RefreshSettings settings = {});

// One refresh. Its interface and file steps come after those of any refresh that runs already, on the thread
// set aside for lengthy blocking work.
boost::asio::awaitable<void> get_latest_wireguard_config(RefreshSettings settings = {});

// Takes the interface down, pauses, writes the configuration file, brings the interface up and ensures packet
// forwarding: true when the file was written and the interface came up. Blocks throughout.
bool update_wireguard_config(wireguard::CloudLinkGetWireguardConfigResponse response,
                             std::chrono::milliseconds down_pause = INTERFACE_DOWN_PAUSE);

}  // namespace velmora::parts::cc
