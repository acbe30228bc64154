#pragma once
// The commands that act on one program's container (stop, start and remove) and the agent's self-update.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/command_data.hpp"
#include "platform/json/reader.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc::program_control {

// The "data" of "request:stop-program" and "request:remove-program": {"programId": "..."} or ["..."], read from
// the payload's text, where a second "programId" is seen (and is an error).
struct StopProgramMessage {
  std::string program_id;
  static Result<StopProgramMessage, json::Error> deserialize(const CommandData& data);
};

// The "data" of "request:start-program", read as StopProgramMessage is.
struct StartProgramMessage {
  std::string program_id;
  static Result<StartProgramMessage, json::Error> deserialize(const CommandData& data);
};

constexpr auto json_record(json::Tag<StopProgramMessage>) {
  return json::record<StopProgramMessage>("struct StopProgramMessage",
                                          json::field("programId", &StopProgramMessage::program_id));
}
constexpr auto json_record(json::Tag<StartProgramMessage>) {
  return json::record<StartProgramMessage>("struct StartProgramMessage",
                                           json::field("programId", &StartProgramMessage::program_id));
}

boost::asio::awaitable<void> handle_stop_program_message(CommandData data,
                                                         cc_global::SharedProgramLogsCurrent program_logs_current);
boost::asio::awaitable<void> handle_start_program_message(CommandData data,
                                                          cc_global::SharedProgramLogsCurrent program_logs_current);
// Completes after the removal's waiting time.
boost::asio::awaitable<void> handle_remove_program_message(CommandData data,
                                                           cc_global::SharedProgramLogsCurrent program_logs_current);

// Writes the self-update script and starts it as a transient systemd unit that outlives the agent's service.
// Blocks until `chmod` and `systemd-run` have ended, not for the update itself; failures are logged.
void handle_self_update_message();

// Logs a command that ran but failed: the context, how it ended and what it printed.
void log_command_failure(std::string_view context, const process::ProcessOutput& output);

}  // namespace velmora::parts::cc::program_control
