#include "parts/cc/program_control.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "parts/deploy/docker_manager.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc::program_control {
namespace {

constexpr logging::Target log_target{"velmora::parts::cc::program_control"};

// A Docker manager on the local defaults, or no value after logging why.
std::optional<deploy::DockerManager> local_docker_manager() {
  auto manager = deploy::DockerManager::from_local_defaults();
  if (!manager) {
    log_target.error("Could not set up the Docker client: {}", manager.error().text());
    return std::nullopt;
  }
  return std::move(*manager);
}

}  // namespace

Result<StopProgramMessage, json::Error> StopProgramMessage::deserialize(const nlohmann::json& data) {
  return json::from_value<StopProgramMessage>(data);
}

Result<StartProgramMessage, json::Error> StartProgramMessage::deserialize(const nlohmann::json& data) {
  return json::from_value<StartProgramMessage>(data);
}

boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data,
                                                         cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto message = StopProgramMessage::deserialize(data);
  if (!message) {
    log_target.error("Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  log_target.info("Attempting to stop program '{}'.", message->program_id);
  const auto manager = local_docker_manager();
  if (!manager) co_return;
  // The outcome is the Docker manager's to report.
  (void)co_await manager->stop_container(std::move(message->program_id), std::move(program_logs_current));
}

boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data,
                                                          cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto message = StartProgramMessage::deserialize(data);
  if (!message) {
    log_target.error("Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  log_target.info("Attempting to start program '{}'.", message->program_id);
  const auto manager = local_docker_manager();
  if (!manager) co_return;
  (void)co_await manager->start_container(std::move(message->program_id), std::move(program_logs_current));
}

boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                           cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto message = StopProgramMessage::deserialize(data);
  if (!message) {
    log_target.error("Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  const auto manager = local_docker_manager();
  if (!manager) co_return;
  (void)co_await manager->remove_container(std::move(message->program_id), std::move(program_logs_current));
}

}  // namespace velmora::parts::cc::program_control
