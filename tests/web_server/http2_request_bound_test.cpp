// HTTP/2 streams whose requests do not arrive whole in time, on connections that the client keeps busy, against
// the server itself over a real socket.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "h2_client.hpp"
#include "platform/http/server.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::web_server::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Short for the test, and still far longer than a request that comes in a few steps takes.
constexpr auto STREAM_BOUND = 2s;
constexpr auto STREAM_BOUND_WAIT = 20s;
constexpr auto BUSY_PERIOD = 100ms;
// Left open at once: room beside them, under the server's 100, for the requests that keep a connection busy.
constexpr std::size_t UNFINISHED_STREAMS = 90;

asio::awaitable<void> serve_method_and_target(std::shared_ptr<http::Server> server) {
  auto serving = server->serve([](http::ServerRequest request) -> asio::awaitable<http::ServerResponse> {
    http::ServerResponse response;
    response.body = request.method + " " + request.target;
    co_return response;
  });
  co_await std::move(serving);
}

class Http2RequestBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerLimits limits;
    limits.request_read = STREAM_BOUND;
    auto bound = velmora::testing::run_on(pool_, http::Server::bind("127.0.0.1", 0, limits));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::make_shared<http::Server>(std::move(bound).value());
    asio::co_spawn(pool_, serve_method_and_target(server_), asio::detached);
  }

  std::size_t held() const { return server_->http2_streams_held(); }

  asio::thread_pool pool_{2};
  std::shared_ptr<http::Server> server_;
};

struct BusyConnection {
  std::string name;
  // Called every BUSY_PERIOD while the unfinished streams wait.
  std::function<void(H2Client&, const std::vector<std::int32_t>& unfinished)> keep_busy;
};

TEST_F(Http2RequestBoundTest, StreamsNotCompleteWithinTheBoundAreResetAndReleasedHoweverBusyTheirConnection) {
  const std::vector<BusyConnection> cases{
      {"pings", [](H2Client& client, const auto&) { client.ping(); }},
      {"window updates", [](H2Client& client, const auto&) { client.widen_window(); }},
      {"the streams' own bodies, never ending",
       [](H2Client& client, const std::vector<std::int32_t>& unfinished) {
         for (const auto stream : unfinished) {
           if (!client.answer(stream).closed) client.send_data(stream, "more", false);
         }
       }},
      {"other requests, answered", [](H2Client& client, const auto&) { client.get("/other"); }},
  };
  // Each unfinished request holds a head near the largest the server takes.
  const std::string long_path = "/" + std::string(15 * 1024, 'p');
  for (const auto& busy : cases) {
    SCOPED_TRACE(busy.name);
    // The connection of the case before is gone once the server has seen its end.
    ASSERT_TRUE(velmora::testing::eventually([&] { return held() == 0; }));
    H2Client client(server_->port());
    std::vector<std::int32_t> unfinished;
    for (std::size_t i = 0; i < UNFINISHED_STREAMS; ++i) unfinished.push_back(client.begin_post(long_path));
    // Beside them, a request whose body comes in three frames, well within the bound.
    const auto slow = client.begin_post("/slow");
    int ticks = 0;
    const auto tick = [&] {
      ++ticks;
      if (ticks <= 3) client.send_data(slow, "part " + std::to_string(ticks), ticks == 3);
      busy.keep_busy(client, unfinished);
    };
    const auto slow_answered_and_rest_held = [&] {
      return client.answer(slow).closed && held() == UNFINISHED_STREAMS;
    };
    ASSERT_TRUE(client.run_until(slow_answered_and_rest_held, STREAM_BOUND_WAIT, BUSY_PERIOD, tick));
    EXPECT_EQ(client.answer(slow).status, 200U);
    EXPECT_EQ(client.answer(slow).body, "POST /slow");

    const auto all_reset_and_released = [&] {
      return held() == 0 && std::all_of(unfinished.begin(), unfinished.end(),
                                        [&](auto stream) { return client.answer(stream).closed; });
    };
    EXPECT_TRUE(client.run_until(all_reset_and_released, STREAM_BOUND_WAIT, BUSY_PERIOD, tick));
    for (const auto stream : unfinished) {
      EXPECT_EQ(client.answer(stream).reset_code, NGHTTP2_CANCEL) << "stream " << stream;
      EXPECT_EQ(client.answer(stream).status, 0U) << "stream " << stream;
    }
    // The connection itself goes on.
    const auto after = client.get("/after");
    ASSERT_TRUE(client.run_until([&] { return client.answer(after).closed; }, STREAM_BOUND_WAIT));
    EXPECT_EQ(client.answer(after).status, 200U);
    EXPECT_EQ(client.answer(after).body, "GET /after");
    EXPECT_TRUE(client.connected());
  }
}

}  // namespace
}  // namespace velmora::web_server::testing
