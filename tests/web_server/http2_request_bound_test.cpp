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
#include "web_server_fixture.hpp"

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
    // Room for every unfinished stream's long head: these cases are about time, not about that room.
    limits.max_incomplete_head_bytes = UNFINISHED_STREAMS * http::MAX_REQUEST_HEAD_BYTES;
    start(limits);
  }

  void start(const http::ServerLimits& limits) {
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
    const auto slow_answered_and_rest_held = [&] { return client.answer(slow).closed && held() == UNFINISHED_STREAMS; };
    ASSERT_TRUE(client.run_until(slow_answered_and_rest_held, STREAM_BOUND_WAIT, BUSY_PERIOD, tick));
    EXPECT_EQ(client.answer(slow).status, 200U);
    EXPECT_EQ(client.answer(slow).body, "POST /slow");

    const auto all_reset_and_released = [&] {
      return held() == 0 && std::all_of(unfinished.begin(), unfinished.end(),
                                        [&](auto stream) { return client.answer(stream).closed; });
    };
    EXPECT_TRUE(client.run_until(all_reset_and_released, STREAM_BOUND_WAIT, BUSY_PERIOD, tick));
    // Cut off, none answered.
    const auto cancelled = std::count_if(unfinished.begin(), unfinished.end(), [&](auto stream) {
      return client.answer(stream).reset_code == NGHTTP2_CANCEL && client.answer(stream).status == 0;
    });
    EXPECT_EQ(static_cast<std::size_t>(cancelled), UNFINISHED_STREAMS);
    // The connection itself goes on.
    const auto after = client.get("/after");
    ASSERT_TRUE(client.run_until([&] { return client.answer(after).closed; }, STREAM_BOUND_WAIT));
    EXPECT_EQ(client.answer(after).status, 200U);
    EXPECT_EQ(client.answer(after).body, "GET /after");
    EXPECT_TRUE(client.connected());
  }
}

TEST_F(Http2RequestBoundTest, StreamsWhoseHeadsWouldOutgrowTheConnectionsRoomForUnfinishedRequestsAreResetAtOnce) {
  http::ServerLimits limits;
  limits.request_read = STREAM_BOUND;
  start(limits);
  // Heads near the largest the server takes: only so many of them fit in the room of one connection.
  const std::string long_path = "/" + std::string(15 * 1024, 'p');
  const std::size_t fitting = http::MAX_INCOMPLETE_HEAD_BYTES / (long_path.size() + std::string_view(":path").size());
  constexpr std::size_t OPENED = 20;
  H2Client client(server_->port());
  std::vector<std::int32_t> unfinished;
  for (std::size_t i = 0; i < OPENED; ++i) unfinished.push_back(client.begin_post(long_path));
  const auto all_closed = [&] {
    return std::all_of(unfinished.begin(), unfinished.end(), [&](auto stream) { return client.answer(stream).closed; });
  };
  ASSERT_TRUE(client.run_until(all_closed, STREAM_BOUND_WAIT, BUSY_PERIOD, [&] { client.ping(); }));
  for (std::size_t i = 0; i < OPENED; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    // The first ones are held until the bound cuts them off; each later one is reset as its head comes.
    EXPECT_EQ(client.answer(unfinished[i]).reset_code, i < fitting ? NGHTTP2_CANCEL : NGHTTP2_INTERNAL_ERROR);
  }
  EXPECT_TRUE(velmora::testing::eventually([&] { return held() == 0; }));
  // The connection goes on.
  const auto after = client.get("/after");
  ASSERT_TRUE(client.run_until([&] { return client.answer(after).closed; }, STREAM_BOUND_WAIT));
  EXPECT_EQ(client.answer(after).status, 200U);
}

// Written by hand: a client library sends a frame whole. The head of a frame, `length` bytes of payload to follow.
std::string raw_h2_frame_head(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length) {
  std::string frame;
  for (const int shift : {16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((stream >> shift) & 0xff));
  return frame;
}

std::string raw_h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  return raw_h2_frame_head(type, flags, stream, payload.size()) + std::string(payload);
}

// An HPACK string length (7-bit prefix, no Huffman coding).
std::string hpack_length(std::size_t length) {
  std::string out;
  if (length < 0x7f) return std::string(1, static_cast<char>(length));
  out.push_back(static_cast<char>(0x7f));
  for (length -= 0x7f; length >= 0x80; length >>= 7) out.push_back(static_cast<char>((length & 0x7f) | 0x80));
  out.push_back(static_cast<char>(length));
  return out;
}

// Whether `bytes`, the frames the server has sent so far, hold one of `type` on `stream`.
bool has_raw_h2_frame(std::string_view bytes, std::uint8_t type, std::uint32_t stream) {
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const std::uint32_t id = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffffU;
    if (bytes.size() < 9 + length) return false;
    if (byte(3) == type && id == stream) return true;
    bytes.remove_prefix(9 + length);
  }
  return false;
}

constexpr std::uint8_t RAW_HEADERS = 0x1;
constexpr std::uint8_t RAW_RST_STREAM = 0x3;
constexpr std::uint8_t RAW_SETTINGS = 0x4;
constexpr std::uint8_t RAW_END_STREAM = 0x1;
constexpr std::uint8_t RAW_END_HEADERS = 0x4;
constexpr std::uint8_t RAW_ACK = 0x1;
// The head of a request in HPACK without a dynamic table: the method (0x82 GET, 0x83 POST), "http", "/" and the
// authority "device".
const std::string RAW_GET_HEAD(
    "\x82\x86\x84\x01\x06"
    "device");
const std::string RAW_POST_HEAD(
    "\x83\x86\x84\x01\x06"
    "device");

TEST_F(Http2RequestBoundTest, AHeaderBlockThatKeepsComingAFewBytesAtATimeIsResetWithinTheBound) {
  RawClient client(server_->port());
  std::string received;
  const auto gather = [&](std::uint8_t type, std::uint32_t stream, std::chrono::milliseconds limit) {
    auto got = client.read_until(
        [&](const std::string& bytes) { return has_raw_h2_frame(received + bytes, type, stream); }, limit);
    received += got.bytes;
    return has_raw_h2_frame(received, type, stream);
  };
  client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + raw_h2_frame(RAW_SETTINGS, 0, 0, ""));
  ASSERT_TRUE(gather(RAW_SETTINGS, 0, STREAM_BOUND_WAIT));
  client.send(raw_h2_frame(RAW_SETTINGS, RAW_ACK, 0, ""));

  // One HEADERS frame (a POST with a header of 8000 bytes) that comes a hundred bytes at a time: far from done when
  // the bound ends. (Many small CONTINUATION frames instead are a protocol error to nghttp2 itself.)
  const std::string value(8000, 'v');
  const std::string block =
      RAW_POST_HEAD + std::string(1, '\0') + hpack_length(8) + "x-filler" + hpack_length(value.size()) + value;
  constexpr std::size_t PIECE = 100;
  client.send(raw_h2_frame_head(RAW_HEADERS, RAW_END_HEADERS, 1, block.size()));
  std::size_t sent = 0;
  bool reset = false;
  for (; !reset && sent + PIECE < block.size(); sent += PIECE) {
    client.send(std::string_view(block).substr(sent, PIECE));
    reset = gather(RAW_RST_STREAM, 1, BUSY_PERIOD);
  }
  ASSERT_TRUE(reset) << "the whole frame went out first";
  EXPECT_TRUE(velmora::testing::eventually([&] { return held() == 0; }));

  // The frame ends; the connection goes on and answers the next request.
  client.send(std::string_view(block).substr(sent));
  client.send(raw_h2_frame(RAW_HEADERS, RAW_END_STREAM | RAW_END_HEADERS, 3, RAW_GET_HEAD));
  EXPECT_TRUE(gather(RAW_HEADERS, 3, STREAM_BOUND_WAIT));
  EXPECT_EQ(held(), 0U);
}

}  // namespace
}  // namespace velmora::web_server::testing
