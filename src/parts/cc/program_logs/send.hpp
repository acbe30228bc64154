#pragma once
// The seam the channel-manager work fills: one program log line sent on the program's log channel. Until the
// manager opens channels no program has one, and the line is dropped with success, as the real operation does
// for a program without a channel. Replace the body, keep the call's shape.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "channel_manager/manager.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc::program_logs {

// Sends "<RFC 3339 time> <message>" on the program's channel. The error goes into "{:?}" of a DEBUG line.
inline boost::asio::awaitable<Result<void, std::string>> send_log(channel_manager::SharedChannelManager,
                                                                  std::string /*program_id*/, std::string /*line*/) {
  co_return Result<void, std::string>{};
}

}  // namespace velmora::parts::cc::program_logs
