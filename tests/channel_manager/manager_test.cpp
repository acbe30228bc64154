// Opening and refreshing the granted channels against the broker double over TLS.

#include "channel_manager/manager.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "channel_fixture.hpp"

namespace velmora::channel_manager::test {
namespace {

using testing::BrokerState;
using testing::CapturedStderr;

// Adds initialize(), which runs the manager's start-up under the manager lock with the fixture's
// flag, and a count of the broker connections made to one program's path.
class ChannelManagerTest : public ChannelTest {
 protected:
  ChannelManager::Outcome initialize() {
    // The handle and the flag are coroutine parameters, not lambda captures, so they are copied
    // into the coroutine frame. Captures would dangle once the lambda temporary is destroyed at
    // the first suspension.
    return run([](SharedChannelManager handle, SharedProgramLogsCurrent flag) -> asio::awaitable<ChannelManager::Outcome> {
      auto manager = co_await handle.lock();
      co_return co_await manager->initialize(flag);
    }(handle(), flag_));
  }
  // Counts every connection ever made to the path, open or closed, so a second open of the same
  // channel would show as 2.
  std::size_t connections_to(const std::string& program) {
    const auto state = broker_.state();
    return static_cast<std::size_t>(std::count_if(state.begin(), state.end(), [&](const auto& c) {
      return c.target == path_for(program);
    }));
  }
};

// Each grant gives exactly one connection at its own path, and opening any channel clears the
// flag.
TEST_F(ChannelManagerTest, InitializeOpensOneWebSocketPerGrantAtItsAddressAndClearsTheFlag) {
  provider_->answer(std::vector<ChannelGrant>{grant("p1"), grant("p2")});
  ASSERT_TRUE(initialize());
  EXPECT_NE(open_connection(path_for("p1")), 0);
  EXPECT_NE(open_connection(path_for("p2")), 0);
  EXPECT_EQ(broker_.state().size(), 2U);
  auto names = channel_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"program-log-channel-p1", "program-log-channel-p2"}));
  EXPECT_FALSE(flag());
}

TEST_F(ChannelManagerTest, InitializeWithNoGrantsSucceedsAndLeavesTheFlagAlone) {
  ASSERT_TRUE(initialize());
  EXPECT_TRUE(channel_names().empty());
  // With nothing opened, the flag keeps its initial true value.
  EXPECT_TRUE(flag());
  EXPECT_TRUE(broker_.state().empty());
}

TEST_F(ChannelManagerTest, InitializeStopsAtAGrantOfAnotherType) {
  // The grants are processed in order. p1 is opened and kept; the metrics-channel grant ends
  // initialize with UnknownWebSocketTypeReturned; p3 is never tried. Because p1 was added, the
  // flag is cleared even though the outcome is an error.
  provider_->answer(std::vector<ChannelGrant>{grant("p1"), grant("p2", "metrics-channel"), grant("p3")});
  const auto outcome = initialize();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, "metrics-channel"));
  EXPECT_EQ(fmt::format("{}", outcome.error()), "Unknown type of web socket returned: metrics-channel");
  EXPECT_EQ(fmt::format("{:?}", outcome.error()), R"(UnknownWebSocketTypeReturned("metrics-channel"))");
  EXPECT_EQ(channel_names(), std::vector<std::string>{"program-log-channel-p1"});
  EXPECT_FALSE(flag());
  EXPECT_EQ(connections_to("p3"), 0U);
}

TEST_F(ChannelManagerTest, AFailedStartUpStillRefreshesSoTheChannelsOpenOnceTheCloudAnswers) {
  // std::nullopt stands for the cloud returning no grants. Initialize fails with NoGrants, but the
  // periodic refresh keeps asking, as the three or more provider calls show.
  provider_->answer(std::nullopt);
  CapturedStderr captured;
  const auto outcome = initialize();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(fmt::format("{:?}", outcome.error()),
            R"(NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))");
  EXPECT_TRUE(broker_.state().empty());
  ASSERT_TRUE(testing::eventually([&] { return provider_->calls() >= 3; }));
  EXPECT_GE(count_containing(captured.text_so_far(), "Failed to update managed channels: No channel grants: No channel grants found."), 1U);

  // Once grants arrive, the refresh opens p1, logs the discovery exactly once and clears the flag.
  provider_->answer(std::vector<ChannelGrant>{grant("p1")});
  EXPECT_NE(open_connection(path_for("p1")), 0);
  ASSERT_TRUE(testing::eventually([&] { return !flag(); }));
  EXPECT_EQ(count_containing(captured.lines(),
                             "New channel with name program-log-channel-p1 discovered. Adding to managed list."),
            1U);
}

TEST_F(ChannelManagerTest, TheRefreshOpensNewGrantsAndLeavesPresentAndUngrantedChannelsAlone) {
  provider_->answer(std::vector<ChannelGrant>{grant("p1")});
  ASSERT_TRUE(initialize());
  ASSERT_NE(open_connection(path_for("p1")), 0);
  set_flag(true);

  // The same name under another address is not opened again; the new name is, within one refresh.
  auto moved = grant("p1");
  moved.url = broker_.base() + "/elsewhere";
  provider_->answer(std::vector<ChannelGrant>{moved, grant("p2")});
  EXPECT_NE(open_connection(path_for("p2")), 0);
  ASSERT_TRUE(testing::eventually([&] { return !flag(); }));

  // Grants withdrawn: the open channels stay, over several refreshes.
  provider_->answer(std::vector<ChannelGrant>{});
  // Three more provider calls mean three refreshes with no grants, during which both connections
  // stay open.
  const int calls = provider_->calls();
  ASSERT_TRUE(testing::eventually([&] { return provider_->calls() >= calls + 3; }));
  const auto state = broker_.state();
  ASSERT_EQ(state.size(), 2U);
  EXPECT_TRUE(state[0].open && state[1].open);
  EXPECT_EQ(channel_names().size(), 2U);
}

TEST_F(ChannelManagerTest, ARefusedAddressFailsTheUpdateWithTheConnectionError) {
  // A port that was just free refuses connections.
  auto refused = grant("p1");
  // p1 is first in the grants, so its refused connection ends the update with WebSocketConnErr. p2
  // is never tried, nothing is added, and the flag stays true.
  refused.url = "wss://127.0.0.1:1/ws";
  provider_->answer(std::vector<ChannelGrant>{refused, grant("p2")});
  CapturedStderr captured;
  const auto outcome = update();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ChannelProviderErr::Kind::WebSocketConnErr);
  EXPECT_EQ(fmt::format("{}", outcome.error()).rfind("WebSocket connection failed: ", 0), 0U);
  EXPECT_EQ(count_containing(captured.lines(), "New channel with name program-log-channel-p1 discovered."), 1U);
  EXPECT_TRUE(channel_names().empty()) << "the grants after the failing one wait for the next refresh";
  EXPECT_TRUE(flag());
}

// Accepts TCP connections (the kernel does, from its backlog) and never says a word.
class SilentListener {
 public:
  SilentListener() {
    // The address is value-initialised, so its port is 0: bind picks a free loopback port, and
    // getsockname reads it back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // listen with a backlog lets the kernel complete TCP handshakes without accept ever being
    // called, so the client's TLS handshake gets no reply and can only end by timing out.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing the listening socket ends the connections still waiting in its backlog.
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class SilentBrokerTest : public ChannelManagerTest {};

// The update that opens p2 times out against the silent listener. Meanwhile p1's keep-alive goes
// on sending pings, so the channel map is not held for the whole wait, and p2 is never added.
TEST_F(SilentBrokerTest, ABrokerThatNeverAnswersTheHandshakeHoldsTheMapOnlyForTheBound) {
  provider_->answer(std::vector<ChannelGrant>{grant("p1")});
  ASSERT_TRUE(update());
  const int id = open_connection(path_for("p1"));
  ASSERT_NE(id, 0);
  start_loops();

  SilentListener silent;
  auto stuck = grant("p2");
  stuck.url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
  provider_->answer(std::vector<ChannelGrant>{grant("p1"), stuck});
  const auto outcome = update();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ChannelProviderErr::Kind::WebSocketConnErr);
  EXPECT_NE(outcome.error().detail().find("Timed out"), std::string::npos) << outcome.error().detail();

  // The other channel's keep-alive goes on.
  const auto pings = [&] {
    for (const auto& c : broker_.state())
      if (c.id == id) return c.frames_of("ping").size();
    return std::size_t{0};
  };
  const auto before = pings();
  ASSERT_TRUE(testing::eventually([&] { return pings() >= before + 2; }));
  EXPECT_EQ(channel_names(), std::vector<std::string>{"program-log-channel-p1"});
}

}  // namespace
}  // namespace velmora::channel_manager::test
