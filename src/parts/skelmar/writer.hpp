#pragma once
// The producer writer: the one owner of a tunnel connection's producer link. It sends what the request
// handlers queue, keeps the link alive with Pings, logs the broker's receipts, and ends at the first failure
// of the link or once every sender of its queue is gone, setting the exit signal as it goes.

#include <boost/asio/awaitable.hpp>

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

// Sends an empty Ping every `interval`, the first one interval after the start; returns when a send fails.
boost::asio::awaitable<void> ping_until_failure(websocket::Connection& link, std::chrono::milliseconds interval);

// At most `limit` bytes of `text`, cut back to the last character boundary of UTF-8.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

boost::asio::awaitable<void> run_producer_writer(std::shared_ptr<websocket::Connection> producer,
                                                 ProducerQueueReceiver queue, async::WatchSender<bool> exit_signal,
                                                 std::chrono::milliseconds ping_interval = TUNNEL_PING_INTERVAL);

}  // namespace velmora::parts::skelmar
