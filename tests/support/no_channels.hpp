#pragma once
// A channel manager to which the cloud grants no channel: refreshing it opens nothing and succeeds, and a line
// sent for a program goes nowhere.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/program_log_hooks.hpp"

namespace velmora::testing {

class NoChannelGrants : public channel_manager::ChannelApiProvider {
 public:
  boost::asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<channel_manager::ChannelGrant>{};
  }
};

inline channel_manager::SharedChannelManager channel_manager_without_grants(
    const boost::asio::any_io_executor& executor) {
  return {executor, channel_manager::ChannelManager(executor, std::make_shared<NoChannelGrants>(),
                                                    parts::cc::program_log_hooks())};
}

}  // namespace velmora::testing
