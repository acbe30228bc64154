// The program-log channels of the running agent: grants from the cloud double at the built-in address, channels
// on a broker double of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "build_config.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::BrokerDouble;
using testing::BrokerState;
using testing::ChildProcess;
using testing::CloudDouble;
using testing::Reply;
using testing::TempDir;

// The cloud path the agent requests its channel grants from; grant_requests filters the recorded
// requests by it.
constexpr const char* GRANTS_PATH = "/agent/authenticated/web-socket-channels";

class ProgramChannels : public ::testing::Test {
 protected:
  // The agent reaches the cloud at its built-in address. The config gives it an id and a secret,
  // and http_port 0.
  ProgramChannels() : cloud_(CloudDouble::at_built_in_address()) {
    cloud_->grant_login();
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
  }

  std::string path_for(const std::string& program) const { return "/ws/v2/producer/logs/" + program + "?token=t"; }
  std::string grant(const std::string& program) const {
    return R"({"url":")" + broker_.base() + path_for(program) + R"(","channelName":"program-log-channel-)" + program +
           R"(","channelType":{"type":"program-log-channel","programId":")" + program + R"("}})";
  }
  void grant_channels(const std::vector<std::string>& programs) {
    std::string body = "[";
    // The body starts as "[", so a comma is added only once it is longer than one character, that
    // is, before every grant after the first.
    for (const auto& program : programs) body += (body.size() > 1 ? "," : "") + grant(program);
    // The tests call this again to change the grants the agent sees on its next refresh.
    cloud_->route("GET", GRANTS_PATH, Reply::with(200, body + "]", {{"Content-Type", "application/json"}}));
  }
  std::vector<testing::RecordedRequest> grant_requests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& request : cloud_->requests())
      if (request.path == GRANTS_PATH) out.push_back(request);
    return out;
  }
  void start_agent() {
    // SSL_CERT_FILE points at the test CA, so the agent's TLS connections to the doubles succeed.
    // The debug filter makes the log lines the tests wait for appear.
    agent_.emplace(CORVANE_AGENT_BINARY, std::vector<std::string>{},
                   testing::ProcessOptions{dir_.path(),
                                           {{"LOG_FILTER_LEVEL", "debug"},
                                            {"DOCKER_HOST", std::nullopt},
                                            {"SSL_CERT_FILE", testing::TestCa::shared().trust_file().string()}}});
  }
  std::size_t connections_to(const BrokerState& state, const std::string& program) const {
    return static_cast<std::size_t>(std::count_if(
        state.begin(), state.end(), [&](const auto& c) { return c.target == path_for(program); }));
  }
  bool open_to(const BrokerState& state, const std::string& program) const {
    return std::any_of(state.begin(), state.end(),
                       [&](const auto& c) { return c.target == path_for(program) && c.open; });
  }

  std::unique_ptr<CloudDouble> cloud_;
  BrokerDouble broker_;
  TempDir dir_;
  // Declared last, so it is destroyed first, before the broker, the directory and the cloud it
  // uses.
  std::optional<ChildProcess> agent_;
};

TEST_F(ProgramChannels, OpensTheGrantedChannelsAtStartUpAndNewOnesWithinARefresh) {
  grant_channels({"p1"});
  start_agent();
  ChildProcess& agent = *agent_;
  ASSERT_TRUE(agent.wait_for_stderr_containing("Channel manager initialized successfully.", 30s)) << agent.stderr_text();
  const auto first = broker_.wait_for([&](const BrokerState& s) { return open_to(s, "p1"); });
  ASSERT_TRUE(first) << agent.stderr_text();
  // At the moment p1 is first seen open, it is the only connection made.
  EXPECT_EQ(first->size(), 1U);

  const auto requests = grant_requests();
  ASSERT_GE(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  // The whole header list is compared in order, so an extra or reordered header fails the test.
  EXPECT_EQ(requests[0].headers, (testing::HeaderList{{"Host", "127.0.0.1:" + std::to_string(cloud_->port())},
                                                      {"Accept", "application/json"},
                                                      {"Agent-ID", "agent-1"},
                                                      {"Agent-Secret", "s3cret"}}));

  // Online, so a newly opened channel restarts log streaming.
  ASSERT_TRUE(agent.wait_for_stderr_containing("Transitioning from autonomous mode to online mode.", 20s));
  // The restart count is taken before p2 is granted, so the check below needs at least one new
  // restart caused by opening p2.
  const auto restarts = agent.stderr_count("Program logs task stopped gracefully and will be restarted.");
  grant_channels({"p1", "p2"});
  const auto second = broker_.wait_for([&](const BrokerState& s) { return open_to(s, "p2"); }, 12s);
  ASSERT_TRUE(second) << agent.stderr_text();
  EXPECT_EQ(connections_to(*second, "p1"), 1U);
  EXPECT_EQ(agent.stderr_count("New channel with name program-log-channel-p2 discovered. Adding to managed list."), 1U);
  ASSERT_TRUE(testing::eventually(
      [&] { return agent.stderr_count("Program logs task stopped gracefully and will be restarted.") > restarts; }, 5s))
      << agent.stderr_text();

  // A grant withdrawn leaves its channel open.
  grant_channels({"p2"});
  const auto asked = grant_requests().size();
  // Two more grant requests mean at least one full refresh without p1, after which p1 must still
  // be open on its single connection.
  ASSERT_TRUE(testing::eventually([&] { return grant_requests().size() >= asked + 2; }, 20s));
  const auto later = broker_.state();
  EXPECT_TRUE(open_to(later, "p1"));
  EXPECT_EQ(connections_to(later, "p1"), 1U);
  EXPECT_EQ(connections_to(later, "p2"), 1U);
  EXPECT_EQ(agent.stderr_count("Failed to initialize channel manager"), 0U);
}

TEST_F(ProgramChannels, AStartUpWithoutGrantsIsLoggedAndTheChannelsOpenOnceTheCloudAnswers) {
  cloud_->route("GET", GRANTS_PATH, Reply::with(503, "down for maintenance"));
  start_agent();
  ChildProcess& agent = *agent_;
  ASSERT_TRUE(agent.wait_for_stderr_containing("Failed to initialize channel manager", 30s)) << agent.stderr_text();
  // The 503 makes start-up fail with NoGrants, logged exactly once. The status message comes from
  // each grant request, so it may repeat.
  EXPECT_EQ(agent.stderr_count(R"(ERROR: Failed to initialize channel manager: NoGrants("Failed to retrieve channel )"
                               R"(grants during initialisation. The API returned no data."))"),
            1U)
      << agent.stderr_text();
  EXPECT_GE(agent.stderr_count("ERROR: Get channel grants API call failed with status 503 Service Unavailable: "
                               "Response body: down for maintenance"),
            1U);
  EXPECT_TRUE(broker_.state().empty());

  grant_channels({"p1"});
  // Once the cloud answers, the refresh opens p1. "initialized successfully" is still never
  // logged, because only start-up writes it.
  ASSERT_TRUE(broker_.wait_for([&](const BrokerState& s) { return open_to(s, "p1"); }, 15s)) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_count("New channel with name program-log-channel-p1 discovered. Adding to managed list."), 1U);
  EXPECT_EQ(agent.stderr_count("Channel manager initialized successfully."), 0U);
}

}  // namespace
}  // namespace velmora
