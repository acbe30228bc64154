#pragma once
// Brings up everything that depends on the cloud link: the online check, the channel manager, the
// command-and-control link, the program-logs supervisor and the state push.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/config.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc {

// What the loops call in other parts of the agent; each is set by the part that builds it.
struct Collaborators {
  cc_handler::ProgramLogsTask program_logs_task;          // log streaming
  std::function<boost::asio::awaitable<void>()> report_state;  // the program-state report
  std::function<void()> refresh_wireguard;                // started on each change to online
};
Collaborators default_collaborators();

class CommandControl {
 public:
  // Reads the configuration twice; a missing or malformed file is fatal.
  static CommandControl create();

  boost::asio::awaitable<Result<void, std::string>> initialize(cc_global::SharedConnectionMode mode,
                                                               cc_global::SharedProgramLogsCurrent program_logs_current,
                                                               Collaborators collaborators = default_collaborators());

 private:
  CommandControl(config::AgentConfig api_config, config::AgentConfig config)
      : api_config_(std::move(api_config)), config_(std::move(config)) {}
  config::AgentConfig api_config_;  // the AgentApi's configuration
  config::AgentConfig config_;
};

}  // namespace velmora::parts::cc
