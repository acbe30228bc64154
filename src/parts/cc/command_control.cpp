/*
 * Starts the agent's cloud-facing background work on the caller's executor. default_services()
 * fills a Services with the agent's own peers, and each lambda builds its peer only when it is
 * called. initialize() spawns the online check, then builds the shared channel manager from the
 * channel API and the program-log hooks and initializes it. Only after that does it spawn the
 * command loop, the program-logs sender and the state push, each detached and named. The spawned
 * tasks outlive initialize(), which returns as soon as they are started.
 */
#include "parts/cc/command_control.hpp"

#include <boost/asio/this_coro.hpp>

#include "channel_manager/api.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/program_log_hooks.hpp"
#include "parts/cc/log_target.hpp"
#include "parts/cc/program_logs/task.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard_refresh.hpp"
#include "parts/config.hpp"
#include "platform/async/task.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
// Only reported, in seconds, by initialize()'s first log line.
constexpr std::uint16_t C2C_RECONNECT_TIME = 4;

}  // namespace

Services default_services() {
  return Services{cc_handler::default_link_hooks(),
                  [] { return channel_api_for_cloud(api::make_agent_api()); },
                  program_logs::program_logs_task,
                  [] { return handle_request_program_overview_message(); },
                  [] { start_latest_wireguard_config(); }};
}

CommandControl CommandControl::create() {
  // Nothing is kept of the two readings: they are the start-up's check of the configuration file, before anything
  // is started, and each loop reads the file again when it needs it.
  static_cast<void>(config::AgentConfig());
  static_cast<void>(config::AgentConfig());
  return CommandControl();
}

asio::awaitable<Result<void, std::string>> CommandControl::initialize(cc_global::SharedConnectionMode mode,
                                                                      cc_global::SharedProgramLogsCurrent program_logs_current,
                                                                      Services services) {
  log_target.info("Parameter 'c2c_reconnect_time' set to {} seconds", C2C_RECONNECT_TIME);
  // The awaiting coroutine's executor: every detached task and the channel manager run on it.
  const auto executor = co_await asio::this_coro::executor;
  // Must stay ahead of the spawn that moves services.link, since this call reads
  // services.link.authenticate.
  async::spawn_detached(
      executor, cc_handler::periodically_check_online_state(mode, services.link.authenticate, services.refresh_wireguard),
      std::string(cc_handler::ONLINE_CHECK_TASK));

  channel_manager::SharedChannelManager channel_manager(
      executor, channel_manager::ChannelManager(executor, services.channel_api(), program_log_hooks()));
  {
    // The lock is held only for this block, so it is released before the loops that share the
    // manager are spawned.
    auto manager = co_await channel_manager.lock();
    const auto initialized = co_await manager->initialize(program_logs_current);
    if (initialized) {
      log_target.info("Channel manager initialized successfully.");
    } else {
      // Not fatal: the loops below are started either way.
      log_target.error("Failed to initialize channel manager: {:?}", initialized.error());
    }
  }

  async::spawn_detached(
      executor, cc_handler::start_dorq_worker_loop(channel_manager, mode, program_logs_current, std::move(services.link)),
      "dorq worker loop");
  async::spawn_detached(executor,
                        cc_handler::send_program_logs(channel_manager, mode, program_logs_current,
                                                      std::move(services.program_logs_task)),
                        std::string(cc_handler::SUPERVISOR_TASK));
  async::spawn_detached(executor, cc_handler::send_program_state_to_cloud(mode, std::move(services.report_state)),
                        std::string(cc_handler::STATE_PUSH_TASK));
  // The only return: initialize() reports success even when the channel manager failed to
  // initialize.
  co_return Result<void, std::string>{};
}

}  // namespace velmora::parts::cc
