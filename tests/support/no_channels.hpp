#pragma once
// A channel manager to which the cloud grants no channel: refreshing it opens nothing and succeeds, and a line
// sent for a program goes nowhere.

#include <boost/asio/any_io_executor.hpp>

#include "channel_manager/manager.hpp"

#if __has_include("channel_manager/api.hpp")
#include <memory>
#include <optional>
#include <vector>
#endif

namespace velmora::testing {

#if __has_include("channel_manager/api.hpp")
class NoChannelGrants : public channel_manager::ChannelApiProvider {
 public:
  boost::asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<channel_manager::ChannelGrant>{};
  }
};

inline channel_manager::SharedChannelManager channel_manager_without_grants(
    const boost::asio::any_io_executor& executor) {
  return {executor, channel_manager::ChannelManager(executor, std::make_shared<NoChannelGrants>())};
}
#else
// The manager opens no channel of its own yet.
inline channel_manager::SharedChannelManager channel_manager_without_grants(
    const boost::asio::any_io_executor& executor) {
  return {executor, channel_manager::ChannelManager{}};
}
#endif

}  // namespace velmora::testing
