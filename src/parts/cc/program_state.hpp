#pragma once
// The cloud's view of the device's programs: for every program the cloud lists, the state of the local
// container of the same name, or "not-deployed". Sent every 5 s while online and on "request:program-overview".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "parts/api/device_programs.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc::program_state {

inline constexpr std::string_view REPORT_STATUS_PATH = "/agent/authenticated/programs/report-status";
inline constexpr std::string_view NOT_DEPLOYED = "not-deployed";

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;                       // the Engine's state text, or NOT_DEPLOYED
  std::optional<std::int64_t> created_at;  // seconds since the Unix epoch; none for NOT_DEPLOYED
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;  // in the order of the cloud's list
  // {"programs":[{"id":...,"name":...,"state":...,"createdAt":... or null},...]}, compact.
  Result<std::string, std::string> to_json() const;
};

// One entry per device program, in the cloud's order; containers of no device program are left out.
ProgramOverviewResponse program_overview(const std::vector<api::DeviceProgram>& programs,
                                         const std::map<std::string, deploy::ProgramStatus>& containers);

// Sends the report on an AgentApi of its own.
boost::asio::awaitable<void> send_local_program_state_to_cloud(ProgramOverviewResponse report,
                                                               api::AgentApiFactory make_api = {});

// Posts the report and logs a refusal; an unanswered report is dropped without a word.
boost::asio::awaitable<void> push_local_programs_state_to_cloud(api::AgentApi& api,
                                                                const ProgramOverviewResponse& report);

}  // namespace velmora::parts::cc::program_state

namespace velmora::parts::cc {

// Builds the report from the local containers and the cloud's program list and sends it, unless the cloud lists
// no programs. Every failure is logged or dropped here; the next report is the caller's next tick.
boost::asio::awaitable<void> handle_request_program_overview_message(api::AgentApiFactory make_api = {});

}  // namespace velmora::parts::cc
