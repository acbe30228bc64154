#pragma once
// The "deploy:advise" command: the manifest read from the message and handed to a deployment of its own.

#include <boost/asio/awaitable.hpp>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/command_data.hpp"

namespace velmora::parts::cc {

// Completes when the whole deployment has ended; its outcome is the deployment's to report.
boost::asio::awaitable<void> handle_deployment_advise_message(CommandData data,
                                                              channel_manager::SharedChannelManager channel_manager,
                                                              cc_global::SharedProgramLogsCurrent program_logs_current);

}  // namespace velmora::parts::cc
