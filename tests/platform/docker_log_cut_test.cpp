// The Docker client's followed log against an Engine that closes after every possible number of bytes of a
// valid multiplexed log answer.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/docker/client.hpp"
#include "support/raw_peer.hpp"

namespace velmora::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string frame(char stream, const std::string& payload) {
  return std::string{stream, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())} + payload;
}

std::string chunk(const std::string& bytes) {
  char size[16];
  std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// Two chunks, one of them ending inside the second frame's head.
const std::string FRAMES = frame(1, "out\n") + frame(2, "err\n");
const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           chunk(FRAMES.substr(0, 14)) + chunk(FRAMES.substr(14)) + "0\r\n\r\n";

struct Seen {
  bool opened = false;
  std::vector<LogItem> items;
  std::optional<std::string> error;  // what ended the log, if not its end
  bool hung = false;                 // no event within the wait
};

asio::awaitable<Seen> read_log(Client client, std::size_t cut) {
  Seen seen;
  // g++ 12 coroutine rule: see src/platform/README.md
  std::string name = "cut-" + std::to_string(cut);
  Query query{{"follow", "true"}, {"stdout", "true"}};
  auto opening = client.logs(std::move(name), std::move(query));
  auto stream = co_await std::move(opening);
  if (!stream) {
    seen.error = stream.error().text();
    co_return seen;
  }
  seen.opened = true;
  for (;;) {
    auto event = co_await stream->next_for(10s);
    if (!event) {
      seen.error = event.error().text();
      co_return seen;
    }
    if (event->status == LogEvent::Status::timed_out) {
      seen.hung = true;
      co_return seen;
    }
    if (event->status == LogEvent::Status::ended) co_return seen;
    seen.items.push_back(std::move(event->item));
  }
}

// Every cut short of the whole answer fails the request or ends the log with an error after the frames that came
// whole; the whole answer gives both frames and the log's end. The cuts are read at once: a followed log reads on
// at ticks of 200 ms.
TEST(DockerLogCutOff, ALogCutAfterAnyNumberOfBytesEndsWithAnErrorAndTheWholeOneIsRead) {
  testing::RawPeer peer([](const std::string& head) { return ANSWER.substr(0, testing::number_after(head, "cut-")); });
  const Client client(*parse_endpoint("tcp://127.0.0.1:" + std::to_string(peer.port())), 10s);
  const std::vector<LogItem> all{{LogItem::Kind::std_out, "out\n"}, {LogItem::Kind::std_err, "err\n"}};
  asio::thread_pool pool(2);
  std::vector<std::future<Seen>> reads;
  for (std::size_t cut = 0; cut <= ANSWER.size(); ++cut) {
    reads.push_back(asio::co_spawn(pool, read_log(client, cut), asio::use_future));
  }
  for (std::size_t cut = 0; cut <= ANSWER.size(); ++cut) {
    SCOPED_TRACE("answer cut after " + std::to_string(cut) + " bytes");
    auto& read = reads[cut];
    EXPECT_EQ(read.wait_for(30s), std::future_status::ready);
    if (read.wait_for(0s) != std::future_status::ready) continue;
    const auto seen = read.get();
    EXPECT_FALSE(seen.hung);
    EXPECT_LE(seen.items.size(), all.size());
    if (seen.items.size() > all.size()) continue;
    EXPECT_EQ(seen.items, std::vector<LogItem>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(seen.items.size())));
    if (cut < ANSWER.size()) {
      EXPECT_TRUE(seen.error) << seen.items.size() << " items, then the end";
      continue;
    }
    EXPECT_TRUE(seen.opened);
    EXPECT_FALSE(seen.error) << *seen.error;
    EXPECT_EQ(seen.items, all);
  }
}

}  // namespace
}  // namespace velmora::docker
