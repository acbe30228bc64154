// Each way a WebSocket link fails, provoked for real on loopback, comes back as its kind with a text for the log.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/websocket/client.hpp"
#include "support/broker_double.hpp"
#include "support/loopback_listener.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_peer.hpp"
#include "support/test_ca.hpp"

namespace velmora::websocket {

// Kinds by name in a failed expectation.
void PrintTo(FailureKind kind, std::ostream* out) {
  // The array is indexed by the kind's numeric value, so it must list the names in the order
  // FailureKind declares its kinds, with one entry for every kind.
  constexpr const char* NAMES[] = {"address",  "resolve",   "refused", "timed_out", "tls",
                                   "declined", "handshake", "closed",  "oversized"};
  *out << NAMES[static_cast<std::size_t>(kind)];
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BrokerDouble;
using testing::BrokerState;

class WebSocketFailureKinds : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;
  // The two threads that the coroutines of both tests run on, through run_on.
  asio::thread_pool pool_{2};

  // The failure of opening `url`, none when it opened.
  std::optional<Failure> failure_to_open(const std::string& url, Options options = {}) {
    // The coroutine takes url and options as by-value parameters instead of captures, because
    // parameters are copied into the coroutine frame, while the lambda object holding captures is
    // a temporary that dies at the end of this full expression.
    return testing::run_on(pool_, [](std::string target, Options chosen) -> asio::awaitable<std::optional<Failure>> {
      auto opened = co_await Connection::connect(target, chosen);
      if (opened) co_return std::nullopt;
      // The failure is moved out of the result, so the coroutine's answer is the Failure value
      // itself.
      co_return std::move(opened).error();
    }(url, options));
  }
};

TEST_F(WebSocketFailureKinds, EachWayAnOpeningFailsComesBackAsItsKind) {
  const auto& ca = testing::TestCa::shared();
  const auto untrusted = ca.untrusted("untrusted");
  // A TLS double on any free port (port 0) serving `untrusted` instead of the shared loopback
  // certificate.
  BrokerDouble self_signed(BrokerDouble::Options{0, true, &untrusted});
  BrokerDouble forbidding;
  // Every handshake with this double is now refused with 403, until reject_handshakes(0) is
  // called.
  forbidding.reject_handshakes(403);
  testing::SilentPeer silent;
  // Takes the connection and at once shuts it down both ways, before the client's request is read.
  testing::LoopbackListener closing([](int connection) { ::shutdown(connection, SHUT_RDWR); });
  // Used only against the silent peer, so that its case fails after 300 ms and not after the
  // default handshake limit.
  Options short_bound;
  short_bound.handshake_timeout = 300ms;
  // A plain ws URL for the loopback peers that are not broker doubles and so have no base().
  const auto plain = [](std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/t"; };

  const struct {
    const char* name;
    std::string url;
    Options options;
    FailureKind kind;
    const char* text;  // part of the text
    // Zero in every case except the refused upgrade, whose status comes back with the failure.
    unsigned status;
  } cases[] = {
      {"a port nobody listens on", "ws://127.0.0.1:1/t", {}, FailureKind::refused, "refused", 0},
      {"a listener that never answers the handshake", plain(silent.port()), short_bound, FailureKind::timed_out,
       "The connection was not open within its time limit", 0},
      {"an untrusted certificate", self_signed.base() + "/t", {}, FailureKind::tls, "certificate verify failed", 0},
      {"an upgrade answered with 403", forbidding.base() + "/t", {}, FailureKind::declined, "(HTTP status 403)", 403},
      {"a server that closes at once", plain(closing.port()), {}, FailureKind::closed, "", 0},
      {"a name no resolver knows", "ws://no-such-host.invalid/t", {}, FailureKind::resolve, "", 0},
      {"a scheme other than ws and wss", "https://127.0.0.1/t", {}, FailureKind::address, "Unsupported URL scheme", 0},
      {"no URL at all", "not a url", {}, FailureKind::address, "Invalid URL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh connection on the pool and blocks until it has failed or opened.
    const auto failure = failure_to_open(c.url, c.options);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, c.kind) << failure->text();
    EXPECT_FALSE(failure->text().empty());
    EXPECT_NE(failure->text().find(c.text), std::string::npos) << failure->text();
    EXPECT_EQ(failure->status, c.status);
    // The fmt formatter of Failure must print exactly text(), because the log shows that string.
    EXPECT_EQ(fmt::format("{}", *failure), failure->text()) << "the log shows the text";
  }
  // at(0) throws if the double recorded no connection, so this also proves that the 403 came from
  // the double's own handshake refusal.
  EXPECT_EQ(forbidding.state().at(0).rejected, 403);
}

TEST_F(WebSocketFailureKinds, AWriteOnALinkThatIsGoneIsClosedAndAnOverlongControlFrameIsRefusedAlone) {
  BrokerDouble broker;
  testing::run_on(pool_, [&]() -> asio::awaitable<void> {
    auto opened = co_await Connection::connect(broker.base() + "/k");
    EXPECT_TRUE(opened);
    // A coroutine cannot contain a plain return, so ASSERT macros cannot be used here; each check
    // is an EXPECT followed by an explicit co_return.
    if (!opened) co_return;
    auto& connection = *opened;

    // RFC 6455 limits control-frame payloads to 125 bytes, so 126 is the smallest ping that must
    // be refused.
    const auto overlong = co_await connection.ping(std::string(126, 'p'));
    EXPECT_FALSE(overlong);
    if (!overlong) {
      EXPECT_EQ(overlong.error().kind, FailureKind::oversized) << overlong.error().text();
    }
    // The refused ping sent nothing, so the next ping on the same connection must still succeed.
    EXPECT_TRUE(co_await connection.ping()) << "the link stays usable";

    // The broker's Close frame: the client answers it, and the link is closed for writes.
    const auto state = broker.wait_for([](const BrokerState& s) { return !s.empty() && s.back().open; });
    EXPECT_TRUE(state);
    if (!state) co_return;
    // The double sends 1000, the normal-closure code.
    broker.close(state->back().id, 1000, "bye");
    // Events are drained until End, or until no event arrives within 10 s, so the Close exchange
    // has finished before the late write.
    for (;;) {
      const auto event = co_await connection.next_event(10s);
      if (!event || event->kind == EventKind::End) break;
    }
    // Writing after the Close handshake must fail as closed and not be sent.
    const auto after_close = co_await connection.send_text("late");
    EXPECT_FALSE(after_close);
    if (!after_close) {
      EXPECT_EQ(after_close.error().kind, FailureKind::closed) << after_close.error().text();
      EXPECT_FALSE(after_close.error().text().empty());
    }

    // After drop() every operation fails with this fixed text, without touching the network.
    connection.drop();
    const auto after_drop = co_await connection.ping();
    EXPECT_FALSE(after_drop);
    if (!after_drop) {
      EXPECT_EQ(after_drop.error().kind, FailureKind::closed);
      EXPECT_EQ(after_drop.error().text(), "The connection was dropped");
    }
  }());
}

}  // namespace
}  // namespace velmora::websocket
