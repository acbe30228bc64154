// Log streaming in the running agent: once online, the log of a device program's container reaches the program's
// channel on the broker double.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "platform/base64.hpp"
#include "platform/docker/client.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::BrokerState;
using testing::Reply;

// The container's name is also the program id the cloud lists and grants a channel for; the grant
// URL is built from broker_.base(), so the broker double's port is whatever it picked.
class LogStreaming : public ::testing::Test {
 protected:
  LogStreaming()
      : cloud_(testing::CloudDouble::at_built_in_address()),
        docker_(docker::Client::from_local_defaults().value()),
        program_(testing::test_container_name("streamed")) {
    cloud_->grant_login();
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
  }
  // The agent ends first, then its container is removed, then the pool is joined so no queued work
  // outlives the Docker client.
  ~LogStreaming() override {
    agent_.reset();
    testing::run_on(pool_, testing::remove_test_container(docker_, program_));
    pool_.join();
  }

  // Both the grant URL and the target the broker double records use this, query included, so a
  // match needs the agent to open exactly that URL.
  std::string path() const { return "/ws/v2/producer/logs/" + program_ + "?token=t"; }

  std::unique_ptr<testing::CloudDouble> cloud_;
  testing::BrokerDouble broker_;
  testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  docker::Client docker_;
  std::string program_;
  std::optional<testing::ChildProcess> agent_;
};

TEST_F(LogStreaming, AProgramsContainerLogReachesItsChannelOnceOnline) {
  // Three echoed lines and then a long sleep: the log holds exactly those lines and the container
  // stays running.
  testing::run_on(pool_, testing::create_test_container(
                             docker_, program_, {"sh", "-c", "echo first; echo second; echo third; exec sleep 3600"}));
  // Already running when the agent starts, so its log exists before the channel opens.
  ASSERT_TRUE(testing::run_on(pool_, docker_.request("POST", "/containers/" + program_ + "/start")));
  const nlohmann::json grants = nlohmann::json::array(
      {{{"url", broker_.base() + path()},
        {"channelName", "program-log-channel-" + program_},
        {"channelType", {{"type", "program-log-channel"}, {"programId", program_}}}}});
  cloud_->route("GET", "/agent/authenticated/web-socket-channels",
                Reply::with(200, grants.dump(), {{"Content-Type", "application/json"}}));
  const nlohmann::json programs = {{"programs", {{{"id", program_}, {"name", "Streamed"}, {"hardRealtime", false}}}}};
  cloud_->route("GET", "/agent/authenticated/programs",
                Reply::with(200, programs.dump(), {{"Content-Type", "application/json"}}));

  // LOG_FILTER_LEVEL is set to debug; the launch comes after the grant and program routes are in
  // place.
  agent_.emplace(CORVANE_AGENT_BINARY, std::vector<std::string>{},
                 testing::ProcessOptions{dir_.path(),
                                         {{"LOG_FILTER_LEVEL", "debug"},
                                          {"DOCKER_HOST", std::nullopt},
                                          {"SSL_CERT_FILE", testing::TestCa::shared().trust_file().string()}}});
  // Ends once any connection on the program's path holds three text frames, or after 40 s.
  const auto state = broker_.wait_for(
      [&](const BrokerState& s) {
        for (const auto& c : s)
          if (c.target == path() && c.frames_of("text").size() >= 3) return true;
        return false;
      },
      40s);
  ASSERT_TRUE(state) << agent_->stderr_text();
  std::vector<std::string> bodies;
  for (const auto& c : *state) {
    if (c.target != path()) continue;
    for (const auto& frame : c.frames_of("text")) {
      // Each frame is JSON whose payload is base64 of a JSON entry; value() and at() throw on a
      // bad frame, failing the test.
      const auto payload = nlohmann::json::parse(frame.data).at("payload").get<std::string>();
      bodies.push_back(nlohmann::json::parse(base64::decode(payload).value()).at("body").get<std::string>());
    }
  }
  // Bodies keep each line's trailing newline and arrive in the order echoed.
  EXPECT_EQ(bodies, (std::vector<std::string>{"first\n", "second\n", "third\n"}));
  // The position follows the lines, in the agent's programs directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "programs" / "log_positions" / (program_ + ".json")));
  // Counted with at least one, since the line may be logged more than once.
  EXPECT_GE(agent_->stderr_count("INFO: Starting fetching and sending program logs for any active program channels."),
            1U);
}

}  // namespace
}  // namespace velmora
