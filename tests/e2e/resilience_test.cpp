// The running agent where its output or its configuration fails it: it goes on and keeps trying.

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/cloud_double.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CloudDouble;
using testing::ProcessOptions;
using testing::TempDir;
using testing::agent_in;

TEST(Resilience, AClosedStandardErrorDoesNotEndTheAgent) {
  auto cloud = CloudDouble::at_built_in_address();
  cloud->answer_login(testing::Reply::with(503));
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
  auto options = agent_in(dir, "debug");
  options.unread_stderr = true;
  ChildProcess agent(CORVANE_AGENT_BINARY, {}, options);
  // The parameter line is written before the first login, and every failed login writes a DEBUG line: by the
  // third login the agent has written to its dead standard error several times.
  EXPECT_TRUE(cloud->wait_for_requests(3, 30s));
  EXPECT_FALSE(agent.wait_for_exit(0ms).has_value()) << "the agent ended with status " << *agent.wait_for_exit(0ms);
}

TEST(Resilience, ASecretThatIsNotUtf8FailsEachLoginAndTheAgentGoesOn) {
  auto cloud = CloudDouble::at_built_in_address();
  cloud->grant_login();
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3\xff" "cret\nhttp_port: 0\n");
  ChildProcess agent(CORVANE_AGENT_BINARY, {}, agent_in(dir, "debug"));
  const std::string reason =
      "DEBUG: Could not write the login request: `agentSecret` is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
      "from index 2";
  // Each pass of the online check (every 4 s) logs in afresh; the agent stays autonomous meanwhile, so the
  // command link and the tunnel do not try.
  EXPECT_TRUE(agent.wait_for_stderr_count(reason, 3, 30s)) << agent.stderr_text();
  EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
  EXPECT_EQ(agent.stderr_text().find("ended with an exception"), std::string::npos) << agent.stderr_text();
  EXPECT_EQ(cloud->login_requests().size(), 0U);
}

}  // namespace
}  // namespace velmora
