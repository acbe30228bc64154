#pragma once
// One open program-log channel and the map that holds them all.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/async/mutex.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::channel_manager {

struct Socket {
  std::string program_id;
  websocket::Connection stream;
  // Keep-alive pings sent since a frame last arrived on the channel.
  std::uint16_t pings_in_flight = 0;
};

using SharedChannelSocket = async::Shared<Socket>;
// Channel name to its socket. Lock order: the map, then one socket, then a program's log positions.
using ChannelMap = std::unordered_map<std::string, SharedChannelSocket>;
using SharedChannelMap = async::Shared<ChannelMap>;

}  // namespace velmora::channel_manager
