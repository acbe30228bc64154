/*
 * Tests of how the agent turns the route list printed by `ip --json route list` into its local
 * state report, and of get_local_state, which runs that command itself. local_state_from_ip_output
 * is checked on fixed texts, reading each route's dst, gateway and dev, then writing the report
 * with to_json. The live test compares get_local_state with this machine's own ip output, and
 * command stubs on the search path make ip absent or failing.
 */
#include "parts/api/get_local_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/command_stubs.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::parts::api::get_local_state {
namespace {

struct OutputCase {
  const char* name;
  std::string output;
  // When set, the exact JSON text that to_json must give for the parsed state.
  std::optional<std::string> report;  // none: the list is unreadable
};

TEST(LocalStateFromIpOutput, TurnsEachRouteIntoAnEntryInOrder) {
  // dst becomes destination and dev becomes device, both required; a missing or null gateway is
  // written as null. Other keys are ignored, a repeated key is rejected, and an element may also
  // be a positional array in the order dst, gateway, dev. The escaping row expects the quote,
  // backslash and tab escaped on output while é is written as its raw UTF-8 bytes.
  const OutputCase rows[] = {
      {"default route and a link route as ip prints them",
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
       R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]}])"
       "\n",
       R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
       R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"}]})"},
      {"gateway null is no gateway", R"([{"dst":"10.0.0.0/8","gateway":null,"dev":"wg0"}])",
       R"({"localRouteTable":[{"destination":"10.0.0.0/8","gateway":null,"device":"wg0"}]})"},
      {"further keys are ignored, whatever they hold",
       R"([{"metric":100,"dst":"10.1.0.0/16","dev":"eth1","gateway":"10.1.0.1","nexthops":[{"a":1}],"x":null}])",
       R"({"localRouteTable":[{"destination":"10.1.0.0/16","gateway":"10.1.0.1","device":"eth1"}]})"},
      {"an empty list", "[]", R"({"localRouteTable":[]})"},
      {"two routes to one destination stay two, in order",
       R"([{"dst":"10.2.0.0/16","dev":"eth1"},{"dst":"10.2.0.0/16","dev":"eth2","gateway":"10.9.9.9"}])",
       R"({"localRouteTable":[{"destination":"10.2.0.0/16","gateway":null,"device":"eth1"},)"
       R"({"destination":"10.2.0.0/16","gateway":"10.9.9.9","device":"eth2"}]})"},
      {"an element written as an array of dst, gateway and dev", R"([["172.16.0.0/12",null,"eth3"]])",
       R"({"localRouteTable":[{"destination":"172.16.0.0/12","gateway":null,"device":"eth3"}]})"},
      {"texts are passed on unchanged and written escaped", R"([{"dst":"a\"b\\c\u00e9","dev":"tab\there"}])",
       "{\"localRouteTable\":[{\"destination\":\"a\\\"b\\\\c\xC3\xA9\",\"gateway\":null,\"device\":\"tab\\there\"}]}"},
      {"no dev", R"([{"dst":"default","gateway":"192.0.2.1"}])", std::nullopt},
      {"no dst", R"([{"gateway":"192.0.2.1","dev":"eth0"}])", std::nullopt},
      {"a key given twice", R"([{"dst":"default","dst":"x","dev":"eth0"}])", std::nullopt},
      {"a gateway that is not a string", R"([{"dst":"default","gateway":7,"dev":"eth0"}])", std::nullopt},
      {"an object, not a list", R"({"dst":"default","dev":"eth0"})", std::nullopt},
      {"text after the list", R"([] [])", std::nullopt},
      {"not UTF-8", "[{\"dst\":\"d\xFF\",\"dev\":\"eth0\"}]", std::nullopt},
      {"nothing at all", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto state = local_state_from_ip_output(row.output);
    if (!row.report) {
      EXPECT_FALSE(state);
      continue;
    }
    // The failures are EXPECTs followed by continue, so one bad row does not hide the rows after
    // it.
    EXPECT_TRUE(state) << state.error();
    if (!state) continue;
    const auto text = state->to_json();
    EXPECT_TRUE(text) << text.error();
    if (!text) continue;
    EXPECT_EQ(*text, *row.report);
  }
}

TEST(GetLocalState, ReportsThisMachinesRouteTableAsIpPrintsIt) {
  // Going through the shell finds ip on the search path, as get_local_state must, and fails the
  // test on machines without it.
  const auto printed = testing::run_to_end("/bin/sh", {"-c", "ip --json route list"}, {});
  ASSERT_EQ(printed.status, 0) << printed.err;
  const auto routes = nlohmann::json::parse(printed.out);
  // With no routes the comparison below would pass without checking anything.
  ASSERT_FALSE(routes.empty()) << "this machine has no routes to compare";

  const auto state = get_local_state();
  ASSERT_TRUE(state) << state.error();
  // Entries must match the printed routes one for one, in the same order.
  ASSERT_EQ(state->local_route_table.size(), routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].dump());
    const auto& entry = state->local_route_table[i];
    EXPECT_EQ(entry.destination, routes[i]["dst"].get<std::string>());
    EXPECT_EQ(entry.device, routes[i]["dev"].get<std::string>());
    // A route that ip prints without a gateway must have none in the state.
    if (routes[i].contains("gateway")) {
      EXPECT_EQ(entry.gateway, routes[i]["gateway"].get<std::string>());
    } else {
      EXPECT_FALSE(entry.gateway);
    }
  }
}

TEST(GetLocalState, AMissingOrFailingIpIsAnErrorNamingTheCause) {
  testing::CommandStubs stubs;
  const std::string own_path = stubs.directory().string();
  {
    // Nothing named ip on the search path.
    const auto state = [&] {
      // The search path is only the empty stub directory while the lambda runs, and it is restored
      // before the assertions.
      testing::ScopedSearchPath path(own_path);
      return get_local_state();
    }();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "Could not run ip: No such file or directory (os error 2)");
  }
  stubs.add("ip");
  // The stub exits with status 1 while printing a readable empty list, so a failing exit must win
  // over a usable output.
  stubs.answer("ip", "", {1, "[]", "Error: any valid prefix is expected rather than \"list\".\n"});
  const auto state = get_local_state();
  ASSERT_FALSE(state);
  // The error carries the exit status and the stub's stderr text verbatim, trailing newline
  // included.
  EXPECT_EQ(state.error(), "ip ended with exit status: 1: Error: any valid prefix is expected rather than \"list\".\n");
  // Exactly one run of ip, with these arguments, and no retry.
  EXPECT_EQ(stubs.calls(), std::vector<std::string>{"ip --json route list"});
}

}  // namespace
}  // namespace velmora::parts::api::get_local_state
