// The command-and-control link's tasks against the broker double, with the login and the dispatch injected.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "parts/cc/cc_handler.hpp"
#include "platform/base64.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/no_channels.hpp"
#include "support/broker_double.hpp"
#include "support/captured_stderr.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_peer.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using channel_manager::SharedChannelManager;
using parts::cc::cc_global::ConnectionMode;
using parts::cc::cc_global::SharedConnectionMode;
using parts::cc::cc_global::SharedProgramLogsCurrent;
using parts::cc::cc_handler::ApiSocketCreds;
using parts::cc::cc_handler::LinkHooks;
using parts::cc::cc_handler::periodically_check_online_state;
using parts::cc::cc_handler::start_dorq_worker_loop;
using testing::BrokerDouble;
using testing::BrokerState;

// Builds a frame as the broker delivers it: the message id plus the base64 of the payload text.
// The id is spliced in unescaped, so it must not contain characters that need escaping in JSON.
std::string envelope(const std::string& id, const std::string& payload_text) {
  return R"({"messageId":")" + id + R"(","payload":")" + base64::encode(payload_text) + R"("})";
}

class CommandLink : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  void SetUp() override {
    logging::set_up(logging::Level::info);
  }
  // Test locals are destroyed before TearDown runs, so anything a spawned task still reaches must
  // be owned by the fixture or shared by value.
  void TearDown() override {
    // The link's tasks run for ever: stop them before what they use goes away.
    pool_.stop();
    pool_.join();
  }

  // Points the link's consumer at the broker double's base address.
  LinkHooks hooks(const BrokerDouble& broker) { return hooks(broker.base()); }
  LinkHooks hooks(const std::string& consumer_base) {
    LinkHooks out;
    // The default login always succeeds with fixed credentials.
    out.authenticate = []() -> asio::awaitable<std::optional<ApiSocketCreds>> {
      co_return ApiSocketCreds{"persistent://t/ns/cc-1", "tok"};
    };
    // The payload is recorded under the lock before the throw, so failing commands appear in
    // dispatched() too. Any payload containing "failing" makes the handler throw.
    out.dispatch = [this](std::string payload, SharedChannelManager, SharedProgramLogsCurrent) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        dispatched_.push_back(payload);
      }
      if (payload.find("failing") != std::string::npos) throw std::runtime_error("the handler gave up");
      co_return;
    };
    out.consumer_base = consumer_base;
    return out;
  }
  // Returns a copy under the lock, since the link's threads append concurrently.
  std::vector<std::string> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  testing::BlockingWorkPool pool_{2};
  SharedConnectionMode mode_{pool_.get_executor(), ConnectionMode::Online};
  SharedProgramLogsCurrent flag_{pool_.get_executor(), true};
  // A channel manager without grants, shared by every test of this fixture.
  SharedChannelManager manager_ = testing::channel_manager_without_grants(pool_.get_executor());
};

// The first command's handler throws; both messages must still be acknowledged in order and the
// one connection must stay open.
TEST_F(CommandLink, AHandlerThatThrowsEndsItsCommandNotTheLink) {
  BrokerDouble broker;
  testing::CapturedStderr captured;
  testing::run_on(pool_, start_dorq_worker_loop(manager_, mode_, flag_, hooks(broker)));
  const auto opened = broker.wait_for([](const BrokerState& s) { return !s.empty() && s.back().open; });
  ASSERT_TRUE(opened);
  const int id = opened->back().id;

  const std::string failing = R"({"type":"failing"})";
  const std::string next = R"({"type":"request:program-overview"})";
  broker.send_text(id, envelope("m-1", failing));
  broker.send_text(id, envelope("m-2", next));
  const auto acked =
      broker.wait_for([](const BrokerState& s) { return !s.empty() && s.back().frames_of("text").size() >= 2; }, 20s);
  ASSERT_TRUE(acked);
  const auto texts = acked->back().frames_of("text");
  EXPECT_EQ(texts[0].data, R"({"ack":true,"messageId":"m-1"})");
  EXPECT_EQ(texts[1].data, R"({"ack":true,"messageId":"m-2"})");
  EXPECT_EQ(dispatched(), (std::vector<std::string>{failing, next}));
  // A single connection in the broker state means the link was not torn down and reopened after
  // the throw.
  EXPECT_EQ(acked->size(), 1U) << "the link stayed open";

  // The link logs an acknowledgement once its write is done, which may be just after the broker has the frame.
  const auto count_in = [](const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Counts non-overlapping occurrences by resuming the search just past each match.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
  };
  EXPECT_TRUE(testing::eventually([&] { return count_in(captured.text_so_far(), "Sent ACK for message") >= 2; }));
  // The lines are read only after both acknowledgements were logged, so the exact counts below are
  // stable.
  const auto lines = captured.lines();
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("ERROR: Handler for message m-1 failed: the handler gave up") != std::string::npos;
  });
  // The failure is logged once, naming the message id and the exception text.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Sent ACK for message") != std::string::npos; }),
            2);
}

TEST_F(CommandLink, LoginsThatThrowFailTheirPassAndTheLoopsGoOn) {
  BrokerDouble broker;
  testing::CapturedStderr captured;
  auto link_hooks = hooks(broker);
  // The counter is shared by value because the login copy lives inside the loop, which runs until
  // TearDown, after this test's locals are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The first login of each loop throws, as one reading a file it cannot read did.
  link_hooks.authenticate = [calls]() -> asio::awaitable<std::optional<ApiSocketCreds>> {
    // Only the very first call through this hook throws; every later call succeeds.
    if (calls->fetch_add(1) == 0) throw std::runtime_error("basic_filebuf::underflow error reading the file");
    co_return ApiSocketCreds{"persistent://t/ns/cc-1", "tok"};
  };
  testing::run_on(pool_, start_dorq_worker_loop(manager_, mode_, flag_, link_hooks));
  EXPECT_TRUE(broker.wait_for([](const BrokerState& s) { return !s.empty() && s.back().open; }, 30s));
  // A thrown login is logged and ends only that pass of the connect task.
  EXPECT_NE(captured.text_so_far().find(
                "ERROR: Task dorq connect failed a pass and goes on: basic_filebuf::underflow error reading the file"),
            std::string::npos)
      << captured.text_so_far();

  // The online check, from autonomous: its failed pass changes nothing, the next one at its period goes online.
  SharedConnectionMode mode(pool_.get_executor(), ConnectionMode::Autonomous);
  auto online_calls = std::make_shared<std::atomic<int>>(0);
  auto authenticate = [online_calls]() -> asio::awaitable<std::optional<ApiSocketCreds>> {
    // Only the first check throws, so at least one further pass is needed to reach Online.
    if (online_calls->fetch_add(1) == 0) throw std::runtime_error("Is a directory");
    co_return ApiSocketCreds{"persistent://t/ns/cc-1", "tok"};
  };
  asio::co_spawn(pool_, periodically_check_online_state(mode, authenticate, nullptr), asio::detached);
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::run_on(pool_, mode.get()) == ConnectionMode::Online; }, 30s));
  // At least the failed call and one successful call.
  EXPECT_GE(online_calls->load(), 2);
  EXPECT_NE(captured.text_so_far().find("ERROR: Task online check failed a pass and goes on: Is a directory"),
            std::string::npos);
}

TEST_F(CommandLink, ABrokerThatNeverAnswersTheOpeningIsGivenUpAndConnectedAgain) {
  // It accepts the connection and completes TLS, then never answers the WebSocket upgrade. The connect task holds
  // the link slot meanwhile, so without a bound the link would stay closed for good.
  testing::SilentPeer broker(testing::SilentPeer::Options{&testing::TestCa::shared().loopback(), 0ms});
  testing::CapturedStderr captured;
  testing::run_on(pool_, start_dorq_worker_loop(manager_, mode_, flag_,
                                                hooks("wss://127.0.0.1:" + std::to_string(broker.port()))));
  ASSERT_TRUE(testing::eventually([&] { return broker.connections() >= 1; }));
  // A second connection can only come after the first attempt hits the connect time limit, so the
  // wait allows that limit plus a margin.
  EXPECT_TRUE(testing::eventually([&] { return broker.connections() >= 2; }, websocket::CONNECT_TIMEOUT + 20s))
      << "the attempt ends at the client's connect time limit and the next pass connects again";
  // The timeout is logged as a failure to create the connection, giving the time limit as the
  // cause.
  EXPECT_NE(captured.text_so_far().find(
                "ERROR: Could not create web socket connection: The connection was not open within its time limit"),
            std::string::npos)
      << captured.text_so_far();
}

}  // namespace
}  // namespace velmora
