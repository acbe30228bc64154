#pragma once
// The device's route table as `ip` prints it, turned into the local-state report the cloud receives before each
// WireGuard refresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api::get_local_state {

// One element of `ip --json route list`; every other key of it is ignored.
struct RouteFromIpTools {
  std::string dst;
  std::optional<std::string> gateway;  // absent or null: none
  std::string dev;
};
constexpr auto json_record(json::Tag<RouteFromIpTools>) {
  return json::record<RouteFromIpTools>("struct RouteFromIpTools", json::field("dst", &RouteFromIpTools::dst),
                                        json::field("gateway", &RouteFromIpTools::gateway),
                                        json::field("dev", &RouteFromIpTools::dev));
}

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;
  std::string device;
  friend bool operator==(const LocalStateRouteEntry&, const LocalStateRouteEntry&) = default;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;  // in the order `ip` printed the routes

  // {"localRouteTable":[{"destination":...,"gateway":... or null,"device":...},...]}, compact; an error only for
  // text that is not UTF-8, which a state read from `ip` never holds.
  Result<std::string, std::string> to_json() const;
};

// The routes of `ip --json route list` (run as a child process, not through sudo), or why there are none: the
// command did not start or failed, or printed something other than a route list. Blocks until `ip` has ended.
Result<LocalState, std::string> get_local_state();

// The routes that `output`, the standard output of `ip --json route list`, lists.
Result<LocalState, std::string> local_state_from_ip_output(std::string_view output);

}  // namespace velmora::parts::api::get_local_state
