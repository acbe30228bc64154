#pragma once
// The seam the channel-manager work fills: only what the command-and-control start-up needs of the channel
// manager today (built from a fresh configuration, initialised once under its lock). Replace the body, keep
// the handle type.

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
};

using SharedChannelManager = async::Shared<ChannelManager>;

}  // namespace velmora::channel_manager
