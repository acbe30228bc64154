// The command-and-control link of the running agent against the cloud double and the broker double at the
// addresses built into the binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "build_config.hpp"
#include "support/agent_process.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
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
using testing::TempDir;

// The command-and-control connections alone: the tunnel opens its own on the same consumer endpoint.
BrokerState command_links(BrokerState state) {
  std::erase_if(state, [](const auto& c) { return c.target.rfind("/persistent://", 0) != 0; });
  return state;
}

std::optional<BrokerState> wait_for_command_links(BrokerDouble& broker,
                                                  const std::function<bool(const BrokerState&)>& done,
                                                  std::chrono::milliseconds timeout = 10s) {
  auto state = broker.wait_for([&](const BrokerState& s) { return done(command_links(s)); }, timeout);
  if (!state) return std::nullopt;
  return command_links(*state);
}

// An agent whose logins succeed, with the broker double at the built-in address.
struct OnlineAgent {
  std::unique_ptr<CloudDouble> cloud = CloudDouble::at_built_in_address();
  BrokerDouble broker{BrokerDouble::Options{testing::port_of(build_config::broker_consumer_base), true, nullptr}};
  TempDir dir;
  // Ready before the agent starts, which is the last member.
  bool prepared = prepare();
  ChildProcess agent{CORVANE_AGENT_BINARY, {}, testing::agent_in(dir)};

  bool prepare() {
    cloud->grant_login();
    dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
    return true;
  }
};

TEST(CommandControlLink, FollowsTheModeConnectsDispatchesAndAcknowledges) {
  auto cloud = CloudDouble::at_built_in_address();
  cloud->answer_login(testing::Reply::with(503));
  BrokerDouble broker(BrokerDouble::Options{testing::port_of(build_config::broker_consumer_base), true, nullptr});
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
  ChildProcess agent(CORVANE_AGENT_BINARY, {}, testing::agent_in(dir));

  ASSERT_TRUE(agent.wait_for_stderr_containing("Agent version 1.0.21", 30s)) << agent.stderr_text();
  // Two failed logins of the online check: no mode line, no connection.
  ASSERT_TRUE(cloud->wait_for_requests(2, 20s));
  EXPECT_EQ(agent.stderr_count("Transitioning"), 0U);
  EXPECT_TRUE(command_links(broker.state()).empty());

  cloud->grant_login();
  ASSERT_TRUE(agent.wait_for_stderr_containing("Websocket connection created successfully", 30s)) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_count("Transitioning from autonomous mode to online mode."), 1U);
  EXPECT_GE(agent.stderr_count("Reconnecting"), 1U);
  const auto state = wait_for_command_links(broker, [](const BrokerState& s) { return !s.empty() && s.back().open; });
  ASSERT_TRUE(state);
  const std::regex url(R"(^/persistent://corvane/agents/cc-agent-1/[A-Za-z0-9]{10}\?subscriptionType=Key_Shared&receiverQueueSize=50&token=cc-token$)");
  EXPECT_TRUE(std::regex_match(state->back().target, url)) << state->back().target;
  const int id = state->back().id;

  const std::string odd_id = R"(CAE\"QAQ==)";
  broker.send_text(id, testing::command_envelope("m-unsupported", R"({"type":"no:such-type"})"));
  broker.send_text(id, testing::command_envelope("m-remove", R"({"type":"request:remove-program","data":["p"]})"));
  broker.send_text(id, testing::command_envelope("m-number", R"({"type":7})"));
  broker.send_text(id, testing::command_envelope("m-not-json", "not json"));
  broker.send_text(id, "{\"messageId\":\"m-byte\",\"payload\":\"e30=\\n\"}");
  broker.send_text(id, R"({"messageId":"m-pad2","payload":"e30"})");
  broker.send_text(id, R"({"payload":"e30="})");
  broker.send_text(id, testing::command_envelope(odd_id, R"({"type":"request:program-overview"})"));
  const auto acks = wait_for_command_links(broker, [](const BrokerState& s) { return !s.empty() && s.back().frames_of("text").size() >= 2; }, 20s);
  ASSERT_TRUE(acks) << agent.stderr_text();
  ASSERT_TRUE(agent.wait_for_stderr_containing("Unable to decode JSON", 10s));
  const auto texts = acks->back().frames_of("text");
  EXPECT_EQ(texts[0].data, R"({"ack":true,"messageId":"m-unsupported"})");
  // The id as received (CAE"QAQ==), written back with JSON escaping.
  EXPECT_EQ(texts[1].data, R"({"ack":true,"messageId":"CAE\"QAQ=="})");
  EXPECT_EQ(agent.stderr_count("A message with an unsupported type arrived."), 1U);
  EXPECT_EQ(agent.stderr_count("A malformed message arrived."), 1U);
  EXPECT_EQ(agent.stderr_count("INFO: Error: Message envelope base64 decode error: Invalid padding"), 1U) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_count("INFO: Error: Message envelope base64 decode error: Invalid byte 10, offset 4."), 1U);
  // The agent logs an acknowledgement once its write is done, which may be just after the broker has the frame.
  EXPECT_TRUE(agent.wait_for_stderr_count("Sent ACK for message", 2, 10s));
  EXPECT_EQ(agent.stderr_count("Sent ACK for message"), 2U);
  EXPECT_EQ(texts.size(), 2U) << "nothing else is acknowledged";

  // Pongs withheld: the fourth unanswered ping drops the link and a new one opens with a new subscription.
  broker.answer_pings(false);
  ASSERT_TRUE(agent.wait_for_stderr_containing("Maximum pings of 3 lost", 30s)) << agent.stderr_text();
  broker.answer_pings(true);
  const auto again = wait_for_command_links(broker, [](const BrokerState& s) { return s.size() >= 2 && s.back().open; }, 20s);
  ASSERT_TRUE(again);
  EXPECT_NE(again->back().target, state->back().target);
  EXPECT_GE(again->front().frames_of("ping").size(), 4U);

  // A Close from the broker is followed by a reconnect.
  broker.close(again->back().id);
  ASSERT_TRUE(wait_for_command_links(broker, [](const BrokerState& s) { return s.size() >= 3 && s.back().open; }, 20s))
      << agent.stderr_text();

  // Logins failing again: one line for the change to autonomous.
  cloud->answer_login(testing::Reply::with(503));
  ASSERT_TRUE(agent.wait_for_stderr_containing("Transitioning from online mode to autonomous mode.", 20s));
  EXPECT_EQ(agent.stderr_count("Transitioning from online mode to autonomous mode."), 1U);
}

TEST(CommandControlLink, ACommandNestedFarTooDeepIsMalformedAndTheNextIsAcknowledgedOnTheSameLink) {
  OnlineAgent online;
  auto& broker = online.broker;
  auto& agent = online.agent;
  const auto state = wait_for_command_links(broker, [](const BrokerState& s) { return !s.empty() && s.back().open; }, 30s);
  ASSERT_TRUE(state) << agent.stderr_text();
  const int id = state->back().id;

  // About 800 kB of brackets: far below the frame limit, far deeper than any command.
  const std::size_t depth = 400'000;
  const std::string deep =
      R"({"type":"request:program-overview","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  broker.send_text(id, testing::command_envelope("m-deep", deep));
  broker.send_text(id, testing::command_envelope("m-next", R"({"type":"request:program-overview"})"));
  const auto acked = wait_for_command_links(
      broker, [](const BrokerState& s) { return !s.empty() && !s.back().frames_of("text").empty(); }, 30s);
  ASSERT_TRUE(acked) << agent.stderr_text();
  EXPECT_EQ(acked->size(), 1U) << "the link stayed open";
  const auto texts = acked->back().frames_of("text");
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_EQ(texts[0].data, R"({"ack":true,"messageId":"m-next"})");
  EXPECT_EQ(agent.stderr_count("A malformed message arrived."), 1U) << agent.stderr_text();
  EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
}

TEST(CommandControlLink, StaysOneLinkWhileTheBrokerAnswersItsPings) {
  OnlineAgent online;
  auto& broker = online.broker;
  auto& agent = online.agent;
  ASSERT_TRUE(agent.wait_for_stderr_containing("Websocket connection created successfully", 30s)) << agent.stderr_text();
  const auto first = wait_for_command_links(broker, [](const BrokerState& s) { return !s.empty() && s.back().open; });
  ASSERT_TRUE(first);

  // A lost Pong event would drop the link after its fourth ping: six pings (12 s), each answered, are past that.
  const auto later = wait_for_command_links(
      broker, [](const BrokerState& s) { return s.size() != 1 || s[0].frames_of("ping").size() >= 6; }, 40s);
  ASSERT_TRUE(later) << agent.stderr_text();
  EXPECT_EQ(later->size(), 1U) << agent.stderr_text();
  EXPECT_TRUE(later->front().open);
  EXPECT_EQ(agent.stderr_count("Maximum pings of 3 lost"), 0U) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_count("Reconnecting"), 1U);
}

}  // namespace
}  // namespace velmora
