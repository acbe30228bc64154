#pragma once
// The producer writer: the one owner of a tunnel connection's producer link. It sends what the request
// handlers queue, keeps the link alive with Pings, logs the broker's receipts, and ends at the first failure
// of the link or once every sender of its queue is gone, setting the exit signal as it goes.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "parts/skelmar/producer_queue.hpp"
#include "platform/async/watch.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::parts::skelmar {

inline constexpr std::chrono::milliseconds TUNNEL_PING_INTERVAL = std::chrono::seconds(60);
// A queued message longer than this is announced before it is written.
inline constexpr std::size_t LARGE_MESSAGE_THRESHOLD = 1'000'000;
// The longest part of a broker receipt that is logged.
inline constexpr std::size_t RECEIPT_LOG_LIMIT = 120;

// A link whose peer has left this many Pings in a row unanswered, sending nothing at all since the first of
// them, is taken for dead: a peer or a NAT that lost the connection without a word would otherwise keep it
// "open" until TCP gives up, a quarter of an hour later.
inline constexpr unsigned TUNNEL_SILENT_PINGS = 2;

// The Pings a link's peer has left unanswered. Any frame from the peer (a message, a Pong, a Ping) answers all
// of them. The link's reader and its pinger may run on different threads.
class UnansweredPings {
 public:
  using Clock = std::chrono::steady_clock;

  void heard() { count_.store(0, std::memory_order_relaxed); }
  // Counts a Ping that goes out at `now`.
  void sent(Clock::time_point now) {
    if (count_.fetch_add(1, std::memory_order_relaxed) == 0) {
      first_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  bool unanswered() const { return count_.load(std::memory_order_relaxed) >= TUNNEL_SILENT_PINGS; }
  // When the first of the unanswered Pings went out.
  Clock::time_point first_unanswered() const {
    return Clock::time_point(Clock::duration(first_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<unsigned> count_{0};
  std::atomic<Clock::rep> first_{0};
};

// Sends an empty Ping on `link` (the `name` link) every `interval`, the first one interval after the start.
// Returns when a send fails, with ERROR "Skelmar tunnel: {name} ping send failed", or when, at a tick, the peer
// has left the last TUNNEL_SILENT_PINGS Pings unanswered (each had a whole interval) and sent no byte since the
// first of them, with WARN "Skelmar tunnel: {name} link silent for two pings, {then}". Bytes of a message that is
// still arriving answer the Pings: a long one over a slow link takes as long as it takes.
boost::asio::awaitable<void> ping_link(websocket::Connection& link, std::string_view name, std::string_view then,
                                       std::chrono::milliseconds interval, UnansweredPings& pings);

// At most `limit` bytes of `text`, cut back to the last character boundary of UTF-8.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

boost::asio::awaitable<void> run_producer_writer(std::shared_ptr<websocket::Connection> producer,
                                                 ProducerQueueReceiver queue, async::WatchSender<bool> exit_signal,
                                                 std::chrono::milliseconds ping_interval = TUNNEL_PING_INTERVAL);

}  // namespace velmora::parts::skelmar
