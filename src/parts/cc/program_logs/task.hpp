#pragma once
// The log-streaming task that the program-logs supervisor starts and stops: one tail per device program that has
// a local container.

#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api/agent_api.hpp"
#include "platform/async/watch.hpp"

namespace velmora::parts::cc::program_logs {

// Starts a tail per device program with a local container and waits for the stop signal (true, or its sender
// gone); then waits for the tails to end, so that a following task never tails a program beside an old tail. Ends
// at once when the local containers cannot be listed or the device's programs cannot be fetched from the cloud
// that `make_api` reaches (empty: the agent's own); the supervisor then starts another one. Tails run beside the
// task on the executor beneath its strand.
boost::asio::awaitable<void> run_program_logs(api::AgentApiFactory make_api,
                                              channel_manager::SharedChannelManager manager_handle,
                                              async::WatchReceiver<bool> stop);

// run_program_logs with the agent's own cloud: the task the supervisor spawns.
boost::asio::awaitable<void> program_logs_task(channel_manager::SharedChannelManager manager_handle,
                                               async::WatchReceiver<bool> stop);

}  // namespace velmora::parts::cc::program_logs
