#include "parts/skelmar/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/async/watch.hpp"
#include "platform/log/logger.hpp"
#include "support/captured_stderr.hpp"
#include "support/reset_peer.hpp"
#include "support/run_async.hpp"

namespace velmora::parts::skelmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The broker's link breaks while the writer's Pong for its Ping goes out: the writer starts only once the link
// has its receipts, the Ping and the reset waiting, so the Pong cannot be written.
TEST(ProducerWriter, EndsWithItsOwnRecordAndTheExitSignalWhenAPongCannotBeSent) {
  logging::set_up(logging::Level::info);
  testing::ResetPeer peer;
  asio::thread_pool pool{2};
  testing::CapturedStderr captured;
  bool signalled = false;
  testing::run_on(pool, [&]() -> asio::awaitable<void> {
    auto connected = co_await websocket::Connection::connect(peer.base() + "/skelmar-upstream");
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().text());
    if (!connected) co_return;
    EXPECT_TRUE(peer.wait_reset());
    auto [exit_sender, writer_exit] = async::make_watch(false);
    auto [queue, queue_receiver] = make_producer_queue();
    auto producer = std::make_shared<websocket::Connection>(std::move(*connected));
    co_await run_producer_writer(producer, std::move(queue_receiver), std::move(exit_sender), 1h);
    signalled = writer_exit.borrow();
  }(), 60s);
  EXPECT_TRUE(signalled);
  std::vector<std::string> messages;
  for (const auto& line : captured.lines()) messages.push_back(testing::log_message(line));
  const auto count = [&](const std::string& m) { return std::count(messages.begin(), messages.end(), m); };
  EXPECT_EQ(count("Skelmar tunnel: Pong send failed"), 1);
  for (const auto& m : messages) EXPECT_EQ(m.find("producer read error"), std::string::npos) << m;
}

}  // namespace
}  // namespace velmora::parts::skelmar
