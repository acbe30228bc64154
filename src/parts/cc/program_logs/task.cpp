#include "parts/cc/program_logs/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <string>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/log_target.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/async/task.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using Containers = std::map<std::string, deploy::ProgramStatus>;

// The local containers by name; no value when the Engine cannot be asked or the listing failed (the task then
// ends, and the supervisor starts another one a little later: the Engine may only be starting up).
asio::awaitable<std::optional<Containers>> local_containers() {
  auto docker = deploy::DockerManager::from_local_defaults();
  if (!docker) co_return std::nullopt;
  auto listed = co_await docker->list_containers();
  if (!listed) {
    log_target.error("Could not list the local containers, so no program log is followed: {}", listed.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*listed);
}

asio::awaitable<void> wait_for_stop(async::WatchReceiver<bool>& stop) {
  for (;;) {
    const bool changed = co_await stop.changed();
    if (!changed) co_return;
    if (stop.borrow()) {
      log_target.debug("Shutdown signal received for program logs, exiting.");
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_program_logs(api::AgentApiFactory make_api, channel_manager::SharedChannelManager manager_handle,
                                       async::WatchReceiver<bool> stop) {
  log_target.info("Starting fetching and sending program logs for any active program channels.");
  // The supervisor runs this task on a strand of its own; tails spawned on that strand would take turns on it.
  const auto pool = async::unstranded(co_await asio::this_coro::executor);
  const auto containers = co_await local_containers();
  if (!containers) co_return;
  auto api = api::make_agent_api(make_api);
  const auto programs = co_await api.get_device_programs();
  if (!programs) {
    log_target.error("Could not get remote state, so didn't start program logging.");
    co_return;
  }
  std::vector<async::TaskHandle> tails;
  for (const auto& program : programs->programs) {
    if (!containers->contains(program.id)) continue;
    tails.emplace_back(pool, start_program_logs(program.id, manager_handle, stop, pool));
  }
  co_await wait_for_stop(stop);
  // The tails have the same signal and end at once (after a batch send under way).
  for (auto& tail : tails) {
    const auto failure = co_await tail.join();
    if (failure) {
      log_target.error("A program log tail failed: {}", async::describe(failure));
    }
  }
  log_target.info("Stopped fetching and sending program logs.");
}

asio::awaitable<void> program_logs_task(channel_manager::SharedChannelManager manager_handle,
                                        async::WatchReceiver<bool> stop) {
  return run_program_logs({}, std::move(manager_handle), std::move(stop));
}

}  // namespace velmora::parts::cc::program_logs
