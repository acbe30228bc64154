#include "parts/cc/wireguard_refresh.hpp"

#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "parts/cc/log_target.hpp"
#include "parts/surroundings.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/fd_io.hpp"
#include "platform/file/replace.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc {
namespace {

constexpr int QUIET_HOUR = 5;
constexpr int QUIET_MINUTES = 3;  // from the full hour

// Held while a refresh takes the interface down, rewrites its file and brings it up: a second refresh waits for
// those steps, in the order of arrival. Its cloud requests are outside it: they have no time limit, and one that
// is never answered must not keep every later refresh from its turn.
async::AsyncMutex& interface_turn() {
  static async::AsyncMutex turn;
  return turn;
}

// The configuration in force, which `wg-quick down` reads; empty when there is none.
std::string current_configuration(const std::filesystem::path& file) {
  auto read = fd_io::read_file(file.c_str());
  return read ? std::move(read).value() : std::string();
}

}  // namespace

TimeOfDay local_time_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

bool in_quiet_window(TimeOfDay time) { return time.hour == QUIET_HOUR && time.minute < QUIET_MINUTES; }

void handle_request_to_get_latest_wireguard_config() {
  log_target.info("Responding to request to get latest Wireguard config.");
  start_latest_wireguard_config();
}

void start_latest_wireguard_config(RefreshSettings settings) {
  async::spawn_detached(async::blocking_executor(), get_latest_wireguard_config(std::move(settings)),
                        "wireguard refresh");
}

boost::asio::awaitable<void> get_latest_wireguard_config(RefreshSettings settings) {
  if (in_quiet_window(settings.clock ? settings.clock() : local_time_of_day())) co_return;
  log_target.info("Initiating request to get latest Wireguard config.");
  auto notice_api = api::make_agent_api(settings.make_api);
  co_await wireguard::api_req_push_local_state_to_cloud(settings.make_api);
  auto config = co_await wireguard::api_req_get_wireguard_config(settings.make_api);
  if (!config) co_return;
  bool applied = false;
  {
    auto turn = co_await interface_turn().lock();
    const auto apply = [&config, pause = settings.down_pause] {
      return update_wireguard_config(std::move(*config), pause);
    };
    applied = co_await async::run_lengthy_blocking(apply);
  }
  if (!applied) co_return;
  co_await notice_api.notify_relay_changes_completed();
}

bool update_wireguard_config(wireguard::CloudLinkGetWireguardConfigResponse response,
                             std::chrono::milliseconds down_pause) {
  const auto file = surroundings()->wireguard_config_file;
  const auto decoded = base64::decode(response.wireguard_config_file);
  // Both the old file and the new one may be quoted in the error output of `wg-quick`.
  wireguard::SecretFilter secrets;
  secrets.add_configuration(current_configuration(file));
  if (decoded) secrets.add_configuration(*decoded);

  log_target.info("Bringing down interface {}", wireguard::INTERFACE_NAME);
  (void)wireguard::bring_down_wireguard_interface(wireguard::INTERFACE_NAME, secrets);
  std::this_thread::sleep_for(down_pause);

  const bool written = decoded && file::replace_file(file, *decoded, WIREGUARD_CONFIG_FILE_MODE);
  if (written) {
    log_target.info("Wireguard interface configuration file updated successfully");
  } else {
    log_target.error("Could not update local Wireguard interface configuration file");
  }

  log_target.info("Bringing up interface {}", wireguard::INTERFACE_NAME);
  const bool up = wireguard::bring_up_wireguard_interface(wireguard::INTERFACE_NAME, secrets);
  log_target.info("Ensuring packet forwarding is enabled");
  wireguard::enable_packet_forwarding();

  if (written && up) {
    log_target.info("Wireguard interface restarted successfully");
    return true;
  }
  log_target.error("Could not restart the local Wireguard interface");
  return false;
}

}  // namespace velmora::parts::cc
