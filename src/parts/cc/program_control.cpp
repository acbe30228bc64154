/*
 * Runs the stop, start and remove commands through one template, act_on_program. It reads the
 * program id with the message type's deserialize and logs the attempt when a line is given. It
 * then sets up a Docker manager from the local defaults for this command alone, and calls the
 * given DockerManager member with the id and program_logs_current. The three handlers differ only
 * in message type, log texts and member. Remove reads its data as StopProgramMessage and logs no
 * attempt line, and the member's result is discarded.
 */
#include "parts/cc/program_control.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "parts/cc/program_control_log_target.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_control {
namespace {

// A Docker manager on the local defaults, or no value after logging why.
std::optional<deploy::DockerManager> local_docker_manager() {
  auto manager = deploy::DockerManager::from_local_defaults();
  if (!manager) {
    // Logged here, so callers just stop on no value.
    log_target.error("Could not set up the Docker client: {}", manager.error().text());
    return std::nullopt;
  }
  return std::move(*manager);
}

using Action = boost::asio::awaitable<Result<void, docker::Error>> (deploy::DockerManager::*)(
    std::string, cc_global::SharedProgramLogsCurrent) const;

// Reads the program id, says what it attempts (when there is a line for it) and lets the Docker manager act;
// the outcome is the Docker manager's to report.
template <typename Message>
boost::asio::awaitable<void> act_on_program(CommandData data, cc_global::SharedProgramLogsCurrent program_logs_current,
                                            std::string_view unreadable, std::string_view attempt, Action action) {
  auto message = Message::deserialize(data);
  if (!message) {
    // Passed as an argument, not as the format, so braces in the text are printed as they are.
    log_target.error("{}", unreadable);
    co_return;
  }
  // fmt::runtime because attempt is known only at run time; its one "{}" takes the program id.
  if (!attempt.empty()) log_target.info(fmt::runtime(attempt), message->program_id);
  const auto manager = local_docker_manager();
  if (!manager) co_return;
  (void)co_await ((*manager).*action)(std::move(message->program_id), std::move(program_logs_current));
}

}  // namespace

boost::asio::awaitable<void> handle_stop_program_message(CommandData data,
                                                         cc_global::SharedProgramLogsCurrent program_logs_current) {
  return act_on_program<StopProgramMessage>(
      std::move(data), std::move(program_logs_current),
      "Got an advisory to stop a program but could not deserialize the request.", "Attempting to stop program '{}'.",
      &deploy::DockerManager::stop_container);
}

boost::asio::awaitable<void> handle_start_program_message(CommandData data,
                                                          cc_global::SharedProgramLogsCurrent program_logs_current) {
  return act_on_program<StartProgramMessage>(
      std::move(data), std::move(program_logs_current),
      "Got an advisory to start a program but could not deserialize the request.", "Attempting to start program '{}'.",
      &deploy::DockerManager::start_container);
}

boost::asio::awaitable<void> handle_remove_program_message(CommandData data,
                                                           cc_global::SharedProgramLogsCurrent program_logs_current) {
  // Same data shape as stop, so the same message type; the empty attempt skips the info line.
  return act_on_program<StopProgramMessage>(
      std::move(data), std::move(program_logs_current),
      "Got an advisory to remove a docker program but could not deserialize the request.", "",
      &deploy::DockerManager::remove_container);
}

}  // namespace velmora::parts::cc::program_control
