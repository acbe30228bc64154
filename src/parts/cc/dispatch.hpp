#pragma once
// The dispatch of one decoded command payload to its handler.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"

namespace velmora::parts::cc {

struct CommandData;

// A command's handler: its data, the channel manager and `program_logs_current`.
using CommandHandler = std::function<boost::asio::awaitable<void>(CommandData, channel_manager::SharedChannelManager,
                                                                  cc_global::SharedProgramLogsCurrent)>;

// Every command type, matched byte for byte. A type whose handler is not set yet is accepted and does nothing;
// wiring one is a single entry here (see dispatch.cpp).
const std::map<std::string, CommandHandler, std::less<>>& command_table();

// Completes when the command's handler has completed, or at once when the message is turned away.
boost::asio::awaitable<void> parse_and_switch_message(std::string payload,
                                                      channel_manager::SharedChannelManager channel_manager,
                                                      cc_global::SharedProgramLogsCurrent program_logs_current);

}  // namespace velmora::parts::cc
