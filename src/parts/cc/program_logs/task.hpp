#pragma once
// The log-streaming task that the program-logs supervisor starts and stops: one tail per device program that has
// a local container.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "channel_manager/manager.hpp"
#include "parts/api/device_programs.hpp"
#include "platform/async/watch.hpp"

namespace velmora::parts::cc::program_logs {

// Where the task learns which programs the device has; replaceable in tests.
struct ProgramLogsSources {
  std::function<boost::asio::awaitable<std::optional<api::GetDeviceProgramsResponse>>()> device_programs;
};
// The device's programs from the cloud.
ProgramLogsSources default_program_logs_sources();

// Starts a tail per device program with a local container and waits for the stop signal (true, or its sender
// gone); then waits for the tails to end, so that a following task never tails a program beside an old tail. Ends
// at once when the device's programs cannot be fetched. Tails run beside the task on the executor beneath its
// strand.
boost::asio::awaitable<void> run_program_logs(ProgramLogsSources sources,
                                              channel_manager::SharedChannelManager manager_handle,
                                              async::WatchReceiver<bool> stop);

// run_program_logs with the default sources: the task the supervisor spawns.
boost::asio::awaitable<void> program_logs_task(channel_manager::SharedChannelManager manager_handle,
                                               async::WatchReceiver<bool> stop);

}  // namespace velmora::parts::cc::program_logs
