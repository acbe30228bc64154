// What a WebSocket link holds after a great message: the reader keeps a small buffer, not the largest message it
// ever read.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/websocket/client.hpp"
#include "support/broker_double.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

namespace velmora::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t GREAT_MESSAGE_SIZE = 24U * 1024U * 1024U;

TEST(WebSocketReadBuffer, AGreatMessageLeavesTheReaderHoldingOnlyItsSmallBuffer) {
  const testing::TrustTestCa trust;
  testing::BrokerDouble broker;
  asio::thread_pool pool(2);
  testing::run_on(pool, [&]() -> asio::awaitable<void> {
    Options options;
    options.max_message_size = 32U * 1024U * 1024U;
    auto connected = co_await Connection::connect(broker.base() + "/tunnel", options);
    if (!connected) throw std::runtime_error("connect failed: " + connected.error().text());
    const auto state = broker.wait_for([](const testing::BrokerState& s) { return !s.empty() && s.back().open; });
    if (!state) throw std::runtime_error("no open connection at the double");
    const int id = state->back().id;

    const std::vector<std::string> messages{std::string(GREAT_MESSAGE_SIZE, 'g'), "small", std::string(2000, 's'),
                                            std::string(KEPT_READ_BUFFER / 2, 'm'), "last"};
    for (const auto& message : messages) broker.send_text(id, message);
    for (const auto& message : messages) {
      // Generous: under ThreadSanitizer on a loaded machine the great message takes tens of seconds to arrive.
      auto event = co_await connected->next_event(120s);
      if (!event) throw std::runtime_error("no message within 120 s");
      // (No SCOPED_TRACE here: its trace belongs to a thread, and the coroutine goes on on another.)
      EXPECT_EQ(event->kind, EventKind::Text) << message.size();
      EXPECT_TRUE(event->data == message) << event->data.size() << " bytes for " << message.size();
    }
    EXPECT_LE(connected->read_buffer_capacity(), KEPT_READ_BUFFER)
        << "the reader still holds the capacity of the great message";
  }());
}

}  // namespace
}  // namespace velmora::websocket
