#pragma once
// A bounded multi-producer queue: senders wait while it is full, the receiver waits while it is empty.
// Thread-safe; close() ends every pending and later wait.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace velmora::async {

namespace asio = boost::asio;

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(const asio::any_io_executor& executor, std::size_t capacity) : channel_(executor, capacity) {}

  // False when the queue was closed before the item could be put in.
  asio::awaitable<bool> send(T item) {
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  bool try_send(T item) { return channel_.try_send(boost::system::error_code{}, std::move(item)); }

  // No value once the queue is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  void close() { channel_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace velmora::async
