#pragma once
// Sending program log lines over the program's log channel: one line (the deployment's announcement) or a
// batch of finished frames (log streaming).

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

// What became of a batch.
enum class BatchDelivery {
  delivered,
  no_channel,  // the program has no channel (yet): the batch is dropped, as nobody receives it
  failed,      // not (or not wholly) delivered; the program's position stands at its first undelivered line
};

// The pause after each batch that went to a channel: it bounds one program's rate of sends.
inline constexpr std::chrono::milliseconds PAUSE_AFTER_SEND{500};

// Sends the frames on the program's channel holding the manager's lock. Nothing is sent when the program has no
// channel. Failures are logged at DEBUG. The caller waits PAUSE_AFTER_SEND after a batch that went to a channel,
// without the lock.
boost::asio::awaitable<BatchDelivery> deliver_batch_logs(channel_manager::SharedChannelManager manager_handle,
                                                         std::string program_id,
                                                         const std::vector<ProgramLogMessage>& frames);

}  // namespace velmora::parts::cc::program_logs
