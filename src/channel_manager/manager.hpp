#pragma once
// The seam the channel-manager work fills: only what the command-and-control start-up and the deployment need of
// the channel manager today (initialised once under its lock; refreshed by a deployment under its lock). Replace
// the body, keep the handle type and the calls' shapes.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "parts/cc/cc_global.hpp"
#include "platform/async/mutex.hpp"
#include "platform/result.hpp"

namespace velmora::channel_manager {

class ChannelManager {
 public:
  // The debug form of the initialisation error goes into "Failed to initialize channel manager: {:?}".
  boost::asio::awaitable<Result<void, std::string>> initialize(parts::cc::cc_global::SharedProgramLogsCurrent) {
    co_return Result<void, std::string>{};
  }
  // Opens the granted channels that are not managed yet. The error goes into "Unable to update managed
  // channels: {}".
  boost::asio::awaitable<Result<void, std::string>> update_managed_channels(
      parts::cc::cc_global::SharedProgramLogsCurrent) {
    co_return Result<void, std::string>{};
  }
};

using SharedChannelManager = async::Shared<ChannelManager>;

}  // namespace velmora::channel_manager
