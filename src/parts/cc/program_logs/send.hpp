#pragma once
// Sending program log lines over the program's log channel: one line (the deployment's announcement) or a
// batch of finished frames (log streaming).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/payload.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc::program_logs {

// Sends one line, "<RFC 3339 time> <message>", on the program's channel and waits 500 ms after a success,
// holding the manager's lock throughout. Success, and nothing sent, when the program has no channel or the line
// has no time in front.
boost::asio::awaitable<Result<void, channel_manager::ChannelProviderErr>> send_log(
    channel_manager::SharedChannelManager manager_handle, std::string program_id, std::string line);

// Sends the frames on the program's channel holding the manager's lock, then waits 500 ms without it. Nothing is
// sent, and there is no pause, when the program has no channel. Failures are logged at DEBUG.
boost::asio::awaitable<void> send_batch_logs(channel_manager::SharedChannelManager manager_handle,
                                             std::string program_id, const std::vector<ProgramLogMessage>& frames);

}  // namespace velmora::parts::cc::program_logs
