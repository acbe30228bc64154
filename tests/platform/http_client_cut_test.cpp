// The HTTP client against a peer that closes after every possible number of bytes of a valid response.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "support/raw_peer.hpp"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A client of its own for each request: no reuse of a connection the peer closed. In an optional, since co_spawn
// wants a result it can make empty.
asio::awaitable<std::optional<Result<Response, Error>>> fetch(std::string url) {
  Client client;
  Request request;
  request.url = std::move(url);
  request.timeout = 10s;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  co_return std::optional<Result<Response, Error>>(std::move(response));
}

// Every cut short of the whole response is an error, found at once; the whole response is read in full. The cuts
// are read at once, each on a connection of its own.
TEST(HttpClientCutOff, AResponseCutAfterAnyNumberOfBytesIsAnErrorAndTheWholeOneIsRead) {
  const struct {
    const char* name;
    std::string response;
  } rows[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"},
  };
  testing::RawPeer peer([&](const std::string& head) {
    const auto& response = rows[testing::number_after(head, "row-")].response;
    return response.substr(0, testing::number_after(head, "cut-"));
  });
  asio::thread_pool pool(2);
  std::vector<std::vector<std::future<std::optional<Result<Response, Error>>>>> fetches(std::size(rows));
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    for (std::size_t cut = 0; cut <= rows[row].response.size(); ++cut) {
      const auto url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/row-" + std::to_string(row) + "/cut-" +
                       std::to_string(cut);
      fetches[row].push_back(asio::co_spawn(pool, fetch(url), asio::use_future));
    }
  }
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    for (std::size_t cut = 0; cut <= rows[row].response.size(); ++cut) {
      SCOPED_TRACE(std::string(rows[row].name) + " response cut after " + std::to_string(cut) + " bytes");
      auto& fetched = fetches[row][cut];
      EXPECT_EQ(fetched.wait_for(30s), std::future_status::ready);
      if (fetched.wait_for(0s) != std::future_status::ready) continue;
      const auto response = *fetched.get();
      if (cut < rows[row].response.size()) {
        EXPECT_FALSE(response) << "status " << response->status << ", body \"" << response->body << "\"";
        continue;
      }
      EXPECT_TRUE(response) << response.error().message;
      if (!response) continue;
      EXPECT_EQ(response->status, 200U);
      EXPECT_EQ(response->body, "hello");
    }
  }
}

}  // namespace
}  // namespace velmora::http
