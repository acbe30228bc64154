/*
 * Runs `ip --json route list`, checks its output and parses it into route entries, and writes
 * those entries back out as the local-state JSON.
 */
#include "parts/api/get_local_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::api::get_local_state {

Result<std::string, std::string> LocalState::to_json() const {
  // ordered_json keeps keys in insertion order, so each route is written as destination, gateway,
  // device, and the routes keep the order `ip` printed them in.
  auto routes = nlohmann::ordered_json::array();
  for (const auto& route : local_route_table) {
    routes.push_back(nlohmann::ordered_json{{"destination", route.destination},
                                            {"gateway", route.gateway ? nlohmann::ordered_json(*route.gateway)
                                                                      : nlohmann::ordered_json(nullptr)},
                                            {"device", route.device}});
  }
  return json::to_text(nlohmann::ordered_json{{"localRouteTable", std::move(routes)}});
}

Result<LocalState, std::string> get_local_state() {
  auto ran = process::run_process_blocking("ip", {"--json", "route", "list"});
  if (!ran) return unexpected(fmt::format("Could not run ip: {}", ran.error().text()));
  // A nonzero exit reports the exit status and the child's standard error, passed through
  // utf8::lossy.
  if (!ran->status.success())
    return unexpected(fmt::format("ip ended with {}: {}", ran->status.describe(), utf8::lossy(ran->err)));
  return local_state_from_ip_output(ran->out);
}

Result<LocalState, std::string> local_state_from_ip_output(std::string_view output) {
  // The UTF-8 check runs before parsing, so the error names the first bad spot rather than a
  // general parse failure. An output of "[]" gives an empty table.
  if (const auto fault = utf8::first_fault(output)) return unexpected("The route list of ip is not UTF-8: " + *fault);
  auto routes = json::from_text<std::vector<RouteFromIpTools>>(output);
  if (!routes) return unexpected("The route list of ip is unreadable: " + routes.error().text());
  LocalState state;
  state.local_route_table.reserve(routes->size());
  for (auto& route : *routes) {
    state.local_route_table.push_back(
        LocalStateRouteEntry{std::move(route.dst), std::move(route.gateway), std::move(route.dev)});
  }
  return state;
}

}  // namespace velmora::parts::api::get_local_state
