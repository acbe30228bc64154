/*
 * Both senders lock the shared channel manager, ask whether the program's log channel is open, and
 * only then send. send_log splits its line at the first space into a time and a message and sends
 * the pair; deliver_batch_logs hands the finished frames over as they are. Each logs a failed send
 * at DEBUG; send_log returns that failure, while deliver_batch_logs reports it as
 * BatchDelivery::failed.
 */
#include "parts/cc/program_logs/send.hpp"

#include "parts/cc/program_logs/log_target.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/rfc3339.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using channel_manager::ChannelProviderErr;

}  // namespace

asio::awaitable<Result<void, ChannelProviderErr>> send_log(channel_manager::SharedChannelManager manager_handle,
                                                           std::string program_id, std::string line) {
  auto manager = co_await manager_handle.lock();
  const auto channel = channel_manager::program_log_channel_name(program_id);
  const bool open = co_await manager->has_channel(channel);
  if (!open) {
    co_return Result<void, ChannelProviderErr>{};
  }
  // For "T some text" the time is "T" and the message "some text": only the first space splits, so
  // later spaces stay in the message. A line with no space, or whose front part rfc3339::parse
  // rejects, is dropped as a success.
  const auto space = line.find(' ');
  if (space == std::string::npos) co_return Result<void, ChannelProviderErr>{};
  std::string timestamp = line.substr(0, space);
  if (!rfc3339::parse(timestamp)) co_return Result<void, ChannelProviderErr>{};
  auto sent = co_await manager->send_program_log(program_id, line.substr(space + 1), timestamp);
  if (!sent) {
    log_target.debug("Failed to send log: {} to channel: {}, Error: {:?}", line, program_id, sent.error());
    co_return sent;
  }
  co_await async::pause(PAUSE_AFTER_SEND);
  co_return sent;
}

asio::awaitable<BatchDelivery> deliver_batch_logs(channel_manager::SharedChannelManager manager_handle,
                                                  std::string program_id,
                                                  const std::vector<ProgramLogMessage>& frames) {
  // Unlike send_log, this never pauses, so the manager is held only for the check and the one
  // batch send.
  auto manager = co_await manager_handle.lock();
  const auto channel = channel_manager::program_log_channel_name(program_id);
  const bool open = co_await manager->has_channel(channel);
  if (!open) {
    co_return BatchDelivery::no_channel;
  }
  const auto sent = co_await manager->send_program_batch_logs(program_id, frames);
  if (!sent) {
    log_target.debug("Failed to send batch logs for program_id: {}, Error: {:?}", program_id, sent.error());
    co_return BatchDelivery::failed;
  }
  co_return BatchDelivery::delivered;
}

}  // namespace velmora::parts::cc::program_logs
