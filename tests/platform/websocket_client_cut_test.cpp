// The WebSocket client against a peer that closes after every possible number of bytes of its opening handshake
// and frames.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base64.hpp"
#include "platform/websocket/client.hpp"
#include "support/raw_peer.hpp"

namespace velmora::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The Sec-WebSocket-Accept that answers the request's Sec-WebSocket-Key.
std::string accept_for(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = head.find(name) + name.size();
  const std::string keyed = head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest, &length, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string opening(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// Unmasked, as a server sends them: a Text "hi", a Binary "abc" and a Close with status 1000.
const std::string FRAMES = std::string("\x81\x02hi", 4) + std::string("\x82\x03" "abc", 5) +
                           std::string("\x88\x02\x03\xe8", 4);

struct Seen {
  bool opened = false;
  std::vector<Event> events;  // up to and with the final one
  bool hung = false;          // no event within the wait
};

asio::awaitable<Seen> read_everything(std::string url) {
  Seen seen;
  Options options;
  options.handshake_timeout = 10s;
  auto connected = co_await Connection::connect(url, options);
  if (!connected) co_return seen;
  seen.opened = true;
  for (;;) {
    auto event = co_await connected->next_event(10s);
    if (!event) {
      seen.hung = true;
      co_return seen;
    }
    const auto kind = event->kind;
    seen.events.push_back(std::move(*event));
    if (kind == EventKind::Close || kind == EventKind::Error || kind == EventKind::End) co_return seen;
  }
}

// Every cut short of the whole stream fails the opening or ends the connection with End or Error after the
// messages that came whole; the whole stream gives both messages and the Close. The cuts are read at once.
TEST(WebSocketClientCutOff, AStreamCutAfterAnyNumberOfBytesEndsWithoutACloseAndTheWholeOneIsRead) {
  testing::RawPeer peer([](const std::string& head) {
    return (opening(accept_for(head)) + FRAMES).substr(0, testing::number_after(head, "cut-"));
  });
  const auto full = opening(std::string(28, 'a')).size() + FRAMES.size();
  const std::vector<std::pair<EventKind, std::string>> messages{{EventKind::Text, "hi"}, {EventKind::Binary, "abc"}};
  asio::thread_pool pool(2);
  std::vector<std::future<Seen>> reads;
  for (std::size_t cut = 0; cut <= full; ++cut) {
    const auto url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/cut-" + std::to_string(cut);
    reads.push_back(asio::co_spawn(pool, read_everything(url), asio::use_future));
  }
  for (std::size_t cut = 0; cut <= full; ++cut) {
    SCOPED_TRACE("stream cut after " + std::to_string(cut) + " bytes");
    auto& read = reads[cut];
    EXPECT_EQ(read.wait_for(30s), std::future_status::ready);
    if (read.wait_for(0s) != std::future_status::ready) continue;
    const auto seen = read.get();
    EXPECT_FALSE(seen.hung);
    if (cut < full && !seen.opened) continue;
    EXPECT_TRUE(seen.opened);
    if (!seen.opened || seen.events.empty()) continue;
    const auto& last = seen.events.back();
    for (std::size_t k = 0; k + 1 < seen.events.size(); ++k) {
      EXPECT_LT(k, messages.size());
      if (k >= messages.size()) break;
      EXPECT_EQ(seen.events[k].kind, messages[k].first) << k;
      EXPECT_EQ(seen.events[k].data, messages[k].second) << k;
    }
    if (cut < full) {
      EXPECT_TRUE(last.kind == EventKind::End || last.kind == EventKind::Error)
          << "final event " << static_cast<int>(last.kind) << " \"" << last.data << "\"";
      continue;
    }
    EXPECT_EQ(seen.events.size(), messages.size() + 1);
    EXPECT_EQ(last.kind, EventKind::Close);
    EXPECT_EQ(last.close_code, std::optional<std::uint16_t>(1000));
  }
}

}  // namespace
}  // namespace velmora::websocket
