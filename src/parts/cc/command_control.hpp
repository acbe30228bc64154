#pragma once
// Brings up everything that depends on the cloud link: the online check, the channel manager, the
// command-and-control link, the program-logs supervisor and the state push.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/cc_handler.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc {

// Everything outside CommandControl that its loops reach, the cloud and the broker among it, handed down from
// here to every loop it starts: a test replaces a peer in this one place. default_services() is the agent's own.
struct Services {
  cc_handler::LinkHooks link;  // the login (the online check's too), the broker's address and the dispatch
  // The channel grants; made once, when the channel manager is.
  std::function<std::shared_ptr<channel_manager::ChannelApiProvider>()> channel_api;
  cc_handler::ProgramLogsTask program_logs_task;               // log streaming
  std::function<boost::asio::awaitable<void>()> report_state;  // the program-state report
  std::function<void()> refresh_wireguard;                     // started on each change to online
};
Services default_services();

class CommandControl {
 public:
  // Reads the configuration twice; a missing or malformed file is fatal.
  static CommandControl create();

  boost::asio::awaitable<Result<void, std::string>> initialize(cc_global::SharedConnectionMode mode,
                                                               cc_global::SharedProgramLogsCurrent program_logs_current,
                                                               Services services = default_services());

 private:
  CommandControl() = default;
};

}  // namespace velmora::parts::cc
