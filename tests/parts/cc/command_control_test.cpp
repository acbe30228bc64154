// CommandControl's loops on the services a test hands it: the cloud double behind the one AgentApi factory, the
// broker double, and stand-ins for the other parts.

#include "parts/cc/command_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api.hpp"
#include "parts/api/agent_api.hpp"
#include "platform/base64.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BrokerState;

class CommandControlServices : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  CommandControlServices() {
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\n");
    // CommandControl reads the agent's own configuration, in its working directory.
    std::filesystem::current_path(dir_.path());
    surroundings_.emplace(testing::surroundings_in(dir_));
  }
  ~CommandControlServices() override {
    // The loops run for ever: stop them before what they use goes away.
    pool_.stop();
    pool_.join();
    std::filesystem::current_path(previous_directory_);
  }

  std::filesystem::path previous_directory_ = std::filesystem::current_path();
  testing::TempDir dir_;
  // Until the pool has stopped: the loops make their AgentApi through these.
  std::optional<parts::ScopedSurroundings> surroundings_;
  // What the stand-ins saw; the loops reach them until the pool stops.
  std::atomic<int> logins_ = 0, log_tasks_ = 0, reports_ = 0, refreshes_ = 0;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  testing::CloudDouble cloud_;
  testing::BrokerDouble broker_;
  testing::BlockingWorkPool pool_{2};
  cc_global::SharedConnectionMode mode_{pool_.get_executor(), cc_global::ConnectionMode::Autonomous};
  cc_global::SharedProgramLogsCurrent flag_{pool_.get_executor(), true};
};

TEST_F(CommandControlServices, EveryLoopReachesItsPeerThroughTheServicesItIsHanded) {
  // The cloud is replaced once, for every AgentApi: the channel grants of the agent's own services follow it.
  auto through_cloud = testing::surroundings_in(dir_);
  through_cloud.make_api = [this] {
    return api::AgentApi(config::AgentConfig(dir_.path() / "config/default.yml"), cloud_.base_url());
  };
  surroundings_.emplace(std::move(through_cloud));
  cloud_.route("GET", std::string(channel_manager::CHANNEL_GRANTS_PATH),
               testing::Reply::with(200, "[]", {{"Content-Type", "application/json"}}));

  auto services = default_services();
  services.link.authenticate = [this]() -> asio::awaitable<std::optional<cc_handler::ApiSocketCreds>> {
    ++logins_;
    co_return cc_handler::ApiSocketCreds{"persistent://t/ns/cc-1", "tok"};
  };
  services.link.consumer_base = broker_.base();
  services.link.dispatch = [this](std::string payload, channel_manager::SharedChannelManager,
                               cc_global::SharedProgramLogsCurrent) -> asio::awaitable<void> {
    std::lock_guard lock(mutex_);
    dispatched_.push_back(std::move(payload));
    co_return;
  };
  services.program_logs_task = [this](channel_manager::SharedChannelManager,
                                   async::WatchReceiver<bool>) -> asio::awaitable<void> {
    ++log_tasks_;
    co_return;
  };
  services.report_state = [this]() -> asio::awaitable<void> {
    ++reports_;
    co_return;
  };
  services.refresh_wireguard = [this] { ++refreshes_; };

  const auto initialized = testing::run_on(
      pool_, [&]() -> asio::awaitable<Result<void, std::string>> {
        auto control = CommandControl::create();
        co_return co_await control.initialize(mode_, flag_, std::move(services));
      }());
  ASSERT_TRUE(initialized) << initialized.error();
  const auto grants = cloud_.requests();
  ASSERT_FALSE(grants.empty()) << "the channel manager asked the cloud double for its grants";
  EXPECT_EQ(grants[0].path, channel_manager::CHANNEL_GRANTS_PATH);
  EXPECT_EQ(grants[0].header("Agent-ID"), "agent-1");

  // The online check's login brings the agent online: the link opens on the broker double and dispatches there.
  const auto opened = broker_.wait_for([](const BrokerState& s) { return !s.empty() && s.back().open; }, 20s);
  ASSERT_TRUE(opened);
  const std::string payload = R"({"type":"request:program-overview"})";
  broker_.send_text(opened->back().id,
                    R"({"messageId":"m-1","payload":")" + base64::encode(payload) + R"("})");
  const auto acked =
      broker_.wait_for([](const BrokerState& s) { return !s.empty() && !s.back().frames_of("text").empty(); }, 20s);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->back().frames_of("text")[0].data, R"({"ack":true,"messageId":"m-1"})");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(dispatched_, std::vector<std::string>{payload});
  }
  EXPECT_GE(logins_, 2) << "the online check and the link both log in through the one login";
  EXPECT_EQ(refreshes_, 1) << "one change to online";
  EXPECT_TRUE(testing::eventually([&] { return log_tasks_ >= 1; }, 20s)) << "the supervisor started log streaming";
  EXPECT_TRUE(testing::eventually([&] { return reports_ >= 1; }, 20s)) << "the state push reported";
}

}  // namespace
}  // namespace velmora::parts::cc
