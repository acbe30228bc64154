/*
 * Exercises the coroutine WebSocket client end to end. Each test runs a client coroutine through
 * run_async on the fixture's two-thread pool and drives a BrokerDouble or a special peer from
 * inside it. Afterwards it checks, through wait_for, what the peer recorded. The helpers connect
 * and next throw on failure so test bodies read straight through. open_connection blocks until the
 * double reports the client's link as open and yields the id that the double's send, ping, close
 * and abort calls take.
 */
#include "platform/websocket/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "support/broker_double.hpp"
#include "support/eventually.hpp"
#include "support/reset_peer.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_peer.hpp"
#include "support/slow_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BrokerDouble;
using testing::BrokerState;
using websocket::Connection;
using websocket::Event;
using websocket::EventKind;

// Shared by every TEST_F here. Members are destroyed in reverse order, so the pool stops before
// the test authority stops being trusted.
class WebSocketClient : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  template <typename T>
  T run_async(asio::awaitable<T> work) {
    // Hands the coroutine to testing::run_on and returns its value, so checks after the call see a
    // finished exchange.
    return testing::run_on(pool_, std::move(work));
  }
  // Two worker threads, so a coroutine may resume on a thread other than the one it started on.
  asio::thread_pool pool_{2};

  // Waits until the double has an open connection and gives its number.
  static int open_connection(BrokerDouble& broker) {
    // The newest entry is the client's link. An empty result from wait_for, meaning the predicate
    // never held, becomes an exception here.
    const auto state = broker.wait_for([](const BrokerState& s) { return !s.empty() && s.back().open; });
    if (!state) throw std::runtime_error("no open connection at the double");
    return state->back().id;
  }

  // options defaults to a value-initialized set. A failed connect throws with the failure text, so
  // a test stops instead of using an empty result.
  static asio::awaitable<Connection> connect(const std::string& url, websocket::Options options = {}) {
    auto connection = co_await Connection::connect(url, options);
    if (!connection) throw std::runtime_error("connect failed: " + connection.error().text());
    co_return std::move(*connection);
  }

  // The next event that is not a Ping or Pong the test does not care about.
  static asio::awaitable<Event> next(Connection& connection, EventKind skip = EventKind::End) {
    // Loops until an event of another kind arrives. Passing End as skip turns skipping off, so the
    // first event of any kind is returned, End included.
    for (;;) {
      auto event = co_await connection.next_event(10s);
      // next_event gives an empty result once its 10 s wait runs out.
      if (!event) throw std::runtime_error("no event within 10 s");
      if (event->kind != skip || skip == EventKind::End) co_return std::move(*event);
    }
  }
};

TEST_F(WebSocketClient, SendsTheTargetAsWrittenAndExchangesMessagesOverTls) {
  BrokerDouble broker;
  // The target keeps its percent escapes and its query; the double must record it byte for byte.
  const std::string target = "/persistent/public/default/cc%2Dtopic/AbC123xyZ0?subscriptionType=Key_Shared&token=a%2Bb";
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + target);
    const int id = open_connection(broker);
    const auto sent = co_await connection.send_text(R"({"ack":true,"messageId":"x"})");
    EXPECT_TRUE(sent) << sent.error().text();

    broker.send_text(id, "first");
    // A 100000-byte text must arrive as one event of that size.
    broker.send_text(id, std::string(100000, 'z'));
    auto event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Text);
    EXPECT_EQ(event.data, "first");
    event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Text);
    EXPECT_EQ(event.data.size(), 100000U);
  }());
  // The double records frames on its own, so this waits until the client's text is there.
  const auto state = broker.wait_for([](const BrokerState& s) { return !s.empty() && !s[0].frames_of("text").empty(); });
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 1U);
  EXPECT_EQ((*state)[0].target, target);
  EXPECT_EQ((*state)[0].frames_of("text")[0].data, R"({"ack":true,"messageId":"x"})");
  for (const auto& [name, value] : (*state)[0].headers) {
    EXPECT_NE(name, "User-Agent") << "only the opening handshake's own header fields go out";
  }
}

TEST_F(WebSocketClient, DeliversPingsAndPongsAndSendsBoth) {
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/p");
    const int id = open_connection(broker);

    // The Ping reaches the caller as an event, and the client also answers it: the first Pong the
    // double records carries the same payload.
    broker.ping(id, "from-broker");
    auto event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Ping);
    EXPECT_EQ(event.data, "from-broker");

    // A ping with no payload gets the double's Pong with empty data.
    EXPECT_TRUE(co_await connection.ping());
    event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Pong);
    EXPECT_EQ(event.data, "");

    broker.answer_pings(false);
    EXPECT_TRUE(co_await connection.ping("quiet"));
    // The 300 ms wait returns empty instead of blocking, since the double sends no Pong for
    // "quiet".
    EXPECT_FALSE(co_await connection.next_event(300ms)) << "no Pong while the broker withholds them";
    // An unasked Pong is allowed and becomes the second Pong the double records.
    EXPECT_TRUE(co_await connection.pong("unasked"));
    // A message after a timed wait that ran out is still delivered.
    broker.send_text(id, "after");
    event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Text);
    EXPECT_EQ(event.data, "after");
  }());
  // At least two Pongs, first the automatic answer and then the unasked one.
  const auto state = broker.wait_for([](const BrokerState& s) { return s.at(0).frames_of("pong").size() >= 2; });
  ASSERT_TRUE(state) << "the client answers a Ping itself, and sends its own Pong";
  const auto& c = (*state)[0];
  EXPECT_EQ(c.frames_of("pong")[0].data, "from-broker");
  EXPECT_EQ(c.frames_of("pong")[1].data, "unasked");
  // Two Pings reach the double: the empty one, then "quiet".
  ASSERT_EQ(c.frames_of("ping").size(), 2U);
  EXPECT_EQ(c.frames_of("ping")[1].data, "quiet");
}

TEST_F(WebSocketClient, WaitsThatRunOutLoseNoPingPongOrMessage) {
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/w");
    const int id = open_connection(broker);
    // No SCOPED_TRACE here: its trace stack is per thread, and a coroutine moves between threads.
    for (int round = 0; round < 5; ++round) {
      // Three 1 ms waits run out before each exchange, and none of them may swallow the Ping, Pong
      // or message that follows.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(co_await connection.next_event(1ms)) << "nothing sent yet";
      broker.ping(id, "p" + std::to_string(round));
      auto event = co_await next(connection);
      EXPECT_EQ(event.kind, EventKind::Ping);
      EXPECT_EQ(event.data, "p" + std::to_string(round));
      EXPECT_FALSE(co_await connection.next_event(1ms));
      EXPECT_TRUE(co_await connection.ping());
      event = co_await next(connection);
      EXPECT_EQ(event.kind, EventKind::Pong) << "the broker's Pong reaches the caller after waits that ran out";
      broker.send_text(id, "m" + std::to_string(round));
      event = co_await next(connection);
      EXPECT_EQ(event.kind, EventKind::Text);
      EXPECT_EQ(event.data, "m" + std::to_string(round));
    }
  }());
}

TEST_F(WebSocketClient, WritesABurstInOrder) {
  BrokerDouble broker;
  std::vector<std::string> burst;
  // 100 distinct frames, so a reordering shows as a mismatch at the index where it happens.
  for (int i = 0; i < 100; ++i) burst.push_back("frame-" + std::to_string(i));
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/burst");
    open_connection(broker);
    // send_texts is handed a moved copy, so burst stays intact for the comparison.
    auto copy = burst;
    const auto sent = co_await connection.send_texts(std::move(copy));
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(co_await connection.send_text("after"));
  }());
  // 101 texts: the burst plus "after", which must come after the whole burst.
  const auto state = broker.wait_for([](const BrokerState& s) { return s.at(0).frames_of("text").size() >= 101; });
  ASSERT_TRUE(state);
  const auto texts = (*state)[0].frames_of("text");
  ASSERT_EQ(texts.size(), 101U);
  for (std::size_t i = 0; i < burst.size(); ++i) EXPECT_EQ(texts[i].data, burst[i]);
  EXPECT_EQ(texts.back().data, "after");
}

TEST_F(WebSocketClient, AWriteThatCannotGoOutFailsWithinItsBound) {
  // A peer that completes the opening handshake and then never reads again: the socket buffers fill up.
  asio::io_context server_context;
  // Port 0 lets the system pick a free port, read back on the next line.
  asio::ip::tcp::acceptor acceptor(server_context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::promise<void> finished;
  std::thread server([&] {
    auto socket = acceptor.accept();
    boost::beast::websocket::stream<asio::ip::tcp::socket> stream(std::move(socket));
    // Beast's accept runs the server side of the opening handshake, and nothing reads after it.
    stream.accept();
    // Holds the socket open without reading until the test sets finished, or until 60 s pass.
    finished.get_future().wait_for(std::chrono::seconds(60));
  });
  run_async([&]() -> asio::awaitable<void> {
    websocket::Options options;
    // Each write may take at most 300 ms before it fails.
    options.write_timeout = 300ms;
    auto connection = co_await connect("ws://127.0.0.1:" + std::to_string(port) + "/stuck", options);
    Result<void, websocket::Failure> sent;
    // Up to 1000 sends of 1 MiB (1 << 20 bytes) each, stopping at the first one that fails.
    for (int i = 0; i < 1000 && sent; ++i) sent = co_await connection.send_text(std::string(1 << 20, 'x'));
    EXPECT_FALSE(sent) << "a peer that reads nothing cannot take a gigabyte";
    if (!sent) {
      // The failure must be the write timeout, both in its text and in its kind.
      EXPECT_EQ(sent.error().text(), "The write timed out");
      EXPECT_EQ(sent.error().kind, websocket::FailureKind::timed_out);
    }
    // After the timed-out write the link is gone, so the next event is Error or End.
    auto event = co_await next(connection);
    EXPECT_TRUE(event.kind == EventKind::Error || event.kind == EventKind::End) << event.data;
  }());
  // Releases the server thread so that join returns.
  finished.set_value();
  server.join();
}

TEST_F(WebSocketClient, AMessageThatTakesLongerThanTheWriteBoundToGoOutArrivesWholeOnTheSameLink) {
  // 22 MB towards a peer that takes 1 MB/s: about twice the write bound, with bytes going out all along.
  BrokerDouble broker;
  // The relay forwards to the double at 1,000,000 bytes a second.
  testing::SlowRelay relay(broker.port(), 1000 * 1000);
  // 22,000,000 bytes take about 22 s through the relay.
  constexpr std::size_t size = 22 * 1000 * 1000;
  run_async([&]() -> asio::awaitable<void> {
    websocket::Options options;
    // 32 MiB is 33,554,432 bytes, enough for the 22,000,000-byte message.
    options.max_message_size = 32U * 1024U * 1024U;
    options.write_buffer_bytes = 64U * 1024U;
    auto connection = co_await connect("wss://127.0.0.1:" + std::to_string(relay.port()) + "/producer", options);
    const auto sent = co_await connection.send_text(std::string(size, 'm'));
    EXPECT_TRUE(sent) << sent.error().text();
    // A second send on the same connection must still succeed after the long one.
    const auto after = co_await connection.send_text("after");
    EXPECT_TRUE(after) << after.error().text();
  }());
  const auto state = broker.wait_for([](const BrokerState& s) { return !s.empty() && s[0].frames_of("text").size() >= 2; });
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 1U) << "the same link carried both";
  const auto texts = (*state)[0].frames_of("text");
  // Only the length is compared for the large frame.
  EXPECT_EQ(texts[0].length, size);
  EXPECT_EQ(texts[1].data, "after");
  // One relay connection, so the client did not reconnect to finish the send.
  EXPECT_EQ(relay.connections(), 1U);
}

TEST_F(WebSocketClient, ACloseFromThePeerIsTheLastEventAndIsAnswered) {
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/c");
    const int id = open_connection(broker);
    broker.send_text(id, "before");
    // Text, then a Close from the double; the client must deliver them in that order.
    broker.close(id, 4001, "going away");
    auto event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Text);
    event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Close);
    // The Close carries the double's status code and its reason text.
    EXPECT_EQ(event.close_code, 4001);
    EXPECT_EQ(event.data, "going away");
    event = co_await next(connection);
    // End follows the Close as the last event.
    EXPECT_EQ(event.kind, EventKind::End);
    // Once the link has ended, a ping fails with a non-empty error text.
    const auto ping = co_await connection.ping();
    EXPECT_FALSE(ping);
    if (!ping) {
      EXPECT_FALSE(ping.error().text().empty());
    }
  }());
  const auto state = broker.wait_for([](const BrokerState& s) { return !s.at(0).open; });
  ASSERT_TRUE(state);
  // Exactly one Close reached the double: the client's answer, echoing 4001.
  ASSERT_EQ((*state)[0].frames_of("close").size(), 1U);
  EXPECT_EQ((*state)[0].frames_of("close")[0].close_code, 4001);
}

TEST_F(WebSocketClient, EndsOnALostConnectionAndOnAnOversizedMessage) {
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/a");
    // abort drops the double's side of the link without a Close.
    broker.abort(open_connection(broker));
    // Ping events are skipped, and the loss of the link shows as End or Error.
    auto event = co_await next(connection, EventKind::Ping);
    EXPECT_TRUE(event.kind == EventKind::End || event.kind == EventKind::Error) << event.data;
    // Asking again after the loss yields End.
    EXPECT_EQ((co_await next(connection)).kind, EventKind::End);
    EXPECT_FALSE(co_await connection.send_text("lost"));
  }());
  run_async([&]() -> asio::awaitable<void> {
    websocket::Options small;
    // A message of exactly 1000 bytes is within the limit; 1001 bytes is not.
    small.max_message_size = 1000;
    auto connection = co_await connect(broker.base() + "/b", small);
    const int id = open_connection(broker);
    broker.send_text(id, std::string(1000, 'a'));
    broker.send_text(id, std::string(1001, 'b'));
    auto event = co_await next(connection);
    EXPECT_EQ(event.kind, EventKind::Text);
    EXPECT_EQ(event.data.size(), 1000U);
    event = co_await next(connection);
    // The oversized message comes as an Error event with a description.
    EXPECT_EQ(event.kind, EventKind::Error);
    EXPECT_FALSE(event.data.empty());
  }());
}

TEST_F(WebSocketClient, APongThatCannotBeWrittenBreaksTheLinkWithAnErrorThatSaysSoAndAReadErrorDoesNot) {
  testing::ResetPeer peer;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(peer.base() + "/r");
    EXPECT_TRUE(peer.wait_reset());
    int messages = 0;
    Event event;
    // Counts Text events, skipping Pings, until an event of any other kind arrives.
    for (event = co_await next(connection, EventKind::Ping); event.kind == EventKind::Text;
         event = co_await next(connection, EventKind::Ping)) {
      ++messages;
    }
    EXPECT_EQ(messages, 70) << "every message sent before the reset arrives";
    EXPECT_EQ(event.kind, EventKind::Error) << event.data;
    // pong_failed marks that the error came from writing a Pong.
    EXPECT_TRUE(event.pong_failed);
    EXPECT_EQ((co_await next(connection)).kind, EventKind::End);
  }());

  // A Pong that went out, then a lost connection: a failed read.
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/a");
    const int id = open_connection(broker);
    // The Pong to this Ping is written before abort, as the wait below confirms.
    broker.ping(id, "answered");
    EXPECT_TRUE(broker.wait_for([](const BrokerState& s) { return !s.at(0).frames_of("pong").empty(); }));
    broker.abort(id);
    const auto event = co_await next(connection, EventKind::Ping);
    EXPECT_TRUE(event.kind == EventKind::End || event.kind == EventKind::Error) << event.data;
    // Here a read finds the loss, so pong_failed stays false.
    EXPECT_FALSE(event.pong_failed);
  }());
}

TEST_F(WebSocketClient, DropClosesWithoutACloseFrame) {
  BrokerDouble broker;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/d");
    open_connection(broker);
    // drop ends the link at once, without a Close frame.
    connection.drop();
    // A zero wait is enough, since End is already there after drop.
    EXPECT_EQ((co_await connection.next_event(0ms))->kind, EventKind::End);
    EXPECT_FALSE(co_await connection.send_text("after drop"));
  }());
  const auto state = broker.wait_for([](const BrokerState& s) { return !s.at(0).open; });
  ASSERT_TRUE(state);
  // The double saw no Close frame.
  EXPECT_TRUE((*state)[0].frames_of("close").empty());
}

TEST_F(WebSocketClient, SpeaksPlainWebSocketToo) {
  // With the second option false and no certificate, the double listens without TLS, as the test's
  // name says.
  BrokerDouble broker(BrokerDouble::Options{0, false, nullptr});
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await connect(broker.base() + "/plain?x=1");
    broker.send_text(open_connection(broker), "hello");
    EXPECT_EQ((co_await next(connection)).data, "hello");
  }());
  // The target, query included, reached the double as written.
  EXPECT_EQ(broker.state().at(0).target, "/plain?x=1");
}

TEST_F(WebSocketClient, OpeningEndsAtOneDeadlineWhicheverStepThePeerStallsAtAndCanBeTriedAgain) {
  // The lookup, the connect and both handshakes share one time limit: a peer that takes most of it for the TLS
  // handshake and then never answers the upgrade does not get a fresh limit for each step.
  constexpr auto limit = 4s;
  const auto& ca = testing::TestCa::shared();
  const struct {
    const char* name;
    testing::SilentPeer::Options peer;
    const char* scheme;
  } cases[] = {
      {"silent after the TCP connect", {nullptr, 0ms}, "ws"},
      {"slow TLS handshake, then silent", {&ca.loopback(), 3500ms}, "wss"},
  };
  // Two stalls: a plain peer silent right after the TCP connect, and a TLS peer that takes 3.5 s
  // for its handshake and then stays silent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SilentPeer peer(c.peer);
    const auto url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/cc";
    // Two attempts per peer, since a timed-out connect must leave the client able to try again.
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      websocket::Options options;
      options.handshake_timeout = limit;
      // The steady clock keeps wall-clock changes from skewing the measured time.
      const auto started = std::chrono::steady_clock::now();
      const auto error = run_async([&]() -> asio::awaitable<std::optional<std::string>> {
        auto result = co_await Connection::connect(url, options);
        if (result) co_return std::nullopt;
        co_return result.error().text();
      }());
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(error);
      if (!error) continue;
      // Both stalls give the same error text.
      EXPECT_EQ(*error, "The connection was not open within its time limit");
      // One limit, not one for each step (which would be 7.5 s at least for the slow handshake): the margin
      // below that is for a loaded machine.
      EXPECT_LT(took, limit + 3200ms);
      EXPECT_EQ(peer.connections(), attempt) << "each attempt is a connection of its own";
    }
    // The client must close the sockets of both attempts, so the peer's closed count reaches 2.
    EXPECT_TRUE(testing::eventually([&] { return peer.closed() == 2; })) << "given-up attempts are closed";
  }
}

TEST_F(WebSocketClient, ReportsEveryFailureToOpen) {
  testing::TempDir dir;
  const auto& ca = testing::TestCa::shared();
  // A certificate that the trusted test authority did not issue.
  const auto untrusted = ca.untrusted("untrusted");
  // Issued for other.example only, so it does not match 127.0.0.1.
  const auto other_name = ca.issue("other", {"other.example"});
  BrokerDouble refusing;
  // The double answers the upgrade with status 401.
  refusing.reject_handshakes(401);
  BrokerDouble self_signed(BrokerDouble::Options{0, true, &untrusted});
  BrokerDouble wrong_name(BrokerDouble::Options{0, true, &other_name});
  const struct {
    std::string url;
    const char* expected;  // part of the error text
  } cases[] = {
      {refusing.base() + "/t", "401"},
      {self_signed.base() + "/t", "certificate verify failed"},
      {wrong_name.base() + "/t", "certificate verify failed"},
      {"wss://127.0.0.1:1/t", "refused"},
      {"https://127.0.0.1/t", "scheme"},
      {"not a url", "URL"},
  };
  // Each URL must fail to open. Its error text must hold the expected part: the status, the TLS
  // verify failure, a refused connect to port 1, the wrong scheme or the unreadable URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto error = run_async([&]() -> asio::awaitable<std::optional<std::string>> {
      auto result = co_await Connection::connect(c.url);
      if (result) co_return std::nullopt;
      co_return result.error().text();
    }());
    EXPECT_TRUE(error);
    if (!error) continue;
    // A substring match ties the check to the cause, not to the full wording.
    EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
  }
  // The double recorded that it rejected the handshake with 401.
  EXPECT_EQ(refusing.state().at(0).rejected, 401);
}

}  // namespace
}  // namespace velmora
