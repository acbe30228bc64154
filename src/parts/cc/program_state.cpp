/*
 * Builds the report of the device's program states and posts it to the cloud.
 * handle_request_program_overview_message lists the local containers through the Docker Engine,
 * fetches the device programs from the cloud, pairs them with program_overview, and hands the
 * result to send_local_program_state_to_cloud. That function opens an AgentApi of its own and
 * calls push_local_programs_state_to_cloud, which writes the JSON and posts it. Each failure is
 * logged or dropped and ends the call, with no retry here.
 */
#include "parts/cc/program_state.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "parts/cc/log_target.hpp"
#include "parts/errors.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_state {
namespace {

constexpr logging::Target log_target{"velmora::parts::cc::program_state"};

// Refused reports are logged in the coded form under LocalStateNotice.
void log_refused(std::string_view detail) {
  log_target.error("{}", errors::coded(errors::ErrorCode::LocalStateNotice, detail));
}

}  // namespace

Result<std::string, std::string> ProgramOverviewResponse::to_json() const {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& program : programs) {
    // ordered_json keeps the keys in insertion order (id, name, state, createdAt); a missing
    // created time becomes a JSON null, as in a "not-deployed" entry.
    entries.push_back(nlohmann::ordered_json{
        {"id", program.id},
        {"name", program.name},
        {"state", program.state},
        {"createdAt", program.created_at ? nlohmann::ordered_json(*program.created_at) : nlohmann::ordered_json()}});
  }
  // Writing the text can fail, and the caller then gets the error string instead of a body.
  return json::to_text(nlohmann::ordered_json{{"programs", std::move(entries)}});
}

ProgramOverviewResponse program_overview(const std::vector<api::DeviceProgram>& programs,
                                         const std::map<std::string, deploy::ProgramStatus>& containers) {
  ProgramOverviewResponse report;
  report.programs.reserve(programs.size());
  for (const auto& program : programs) {
    // A program is matched to the container whose name equals its id: program "a1" with no
    // container "a1" is reported as NOT_DEPLOYED with no created time.
    const auto container = containers.find(program.id);
    if (container == containers.end()) {
      report.programs.push_back(ProgramOverview{program.id, program.name, std::string(NOT_DEPLOYED), std::nullopt});
    } else {
      report.programs.push_back(
          ProgramOverview{program.id, program.name, container->second.state, container->second.created});
    }
  }
  return report;
}

boost::asio::awaitable<void> send_local_program_state_to_cloud(ProgramOverviewResponse report,
                                                               api::AgentApiFactory make_api) {
  auto api = api::make_agent_api(make_api);
  co_await push_local_programs_state_to_cloud(api, report);
}

boost::asio::awaitable<void> push_local_programs_state_to_cloud(api::AgentApi& api,
                                                                const ProgramOverviewResponse& report) {
  auto body = report.to_json();
  if (!body) {
    log_target.error("Could not write the program state report: {}", body.error());
    co_return;
  }
  auto request = api.request("POST", REPORT_STATUS_PATH, std::move(body).value());
  auto exchange = co_await api.client().open(std::move(request));
  // Only a non-success status goes on to read the body; an unanswered request and a success both
  // end here without a log.
  if (!exchange || api::AgentApi::succeeded(exchange->status())) co_return;
  auto refusal = co_await exchange->read_body();
  if (!refusal) {
    log_refused("The refusal could not be read: " + refusal.error().text());
    co_return;
  }
  // The refusal body may not be valid UTF-8, so it is converted lossily before logging.
  log_refused(utf8::lossy(*refusal));
}

}  // namespace velmora::parts::cc::program_state

namespace velmora::parts::cc {

boost::asio::awaitable<void> handle_request_program_overview_message(api::AgentApiFactory make_api) {
  std::map<std::string, deploy::ProgramStatus> containers;
  {
    // The client lives for the list alone.
    auto manager = deploy::DockerManager::from_local_defaults();
    // The Docker client is scoped to this block, so it is destroyed before the cloud is asked.
    if (!manager) {
      log_target.error("Could not set up the Docker client for the program state report: {}", manager.error().text());
      co_return;
    }
    auto listed = co_await manager->list_containers();
    if (!listed) {
      log_target.error("Could not list the containers for the program state report: {}", listed.error().text());
      co_return;
    }
    containers = std::move(listed).value();
  }
  std::optional<api::GetDeviceProgramsResponse> programs;
  {
    // This AgentApi is likewise scoped to its block; the send below opens another through
    // make_api.
    auto api = api::make_agent_api(make_api);
    programs = co_await api.get_device_programs();
  }
  if (!programs) {
    log_target.error("Could not get remote state, so didn't check local program state.");
    co_return;
  }
  // With no programs listed there is nothing to pair, so no report is posted.
  if (programs->programs.empty()) co_return;
  co_await program_state::send_local_program_state_to_cloud(
      program_state::program_overview(programs->programs, containers), std::move(make_api));
}

}  // namespace velmora::parts::cc
