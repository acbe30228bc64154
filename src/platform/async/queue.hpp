#pragma once
// A bounded multi-producer queue: senders wait while it is full, the receiver waits while it is empty.
// Thread-safe; close() ends every pending and later wait.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/wakeup.hpp"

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

namespace detail {

template <typename T>
struct CountedQueueState {
  using Wakeup = detail::Wakeup;

  explicit CountedQueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> receiver_waiting;
  std::vector<std::shared_ptr<Wakeup>> senders_waiting;

  void wake_senders() {
    for (auto& wakeup : senders_waiting) wakeup->try_send(boost::system::error_code{});
    senders_waiting.clear();
  }
  void wake_receiver() {
    if (receiver_waiting) std::exchange(receiver_waiting, nullptr)->try_send(boost::system::error_code{});
  }
};

}  // namespace detail

// The sending end of a queue made by make_counted_queue. Copies are further senders of the same queue; once
// the last one is gone the receiver drains what is left and then sees the end.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::CountedQueueState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() { reset(); }

  // Drops this sender now.
  void reset() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_receiver();
    state_ = nullptr;
  }

  // Waits for room; false (the item dropped) when the receiver is gone, before or while waiting.
  asio::awaitable<bool> send(T item) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename detail::CountedQueueState<T>::Wakeup> wakeup;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(item));
          state_->wake_receiver();
          co_return true;
        }
        wakeup = std::make_shared<typename detail::CountedQueueState<T>::Wakeup>(executor, 1);
        state_->senders_waiting.push_back(wakeup);
      }
      co_await detail::wait_for_wakeup(std::move(wakeup));
    }
  }

 private:
  std::shared_ptr<detail::CountedQueueState<T>> state_;
};

// The one receiving end. Dropping it makes every pending and later send fail and drops the queued items.
template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::CountedQueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->wake_senders();
  }

  // The next item; no value once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> receive() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename detail::CountedQueueState<T>::Wakeup> wakeup;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          std::optional<T> item(std::move(state_->items.front()));
          state_->items.pop_front();
          state_->wake_senders();
          co_return item;
        }
        if (state_->senders == 0) co_return std::nullopt;
        wakeup = std::make_shared<typename detail::CountedQueueState<T>::Wakeup>(executor, 1);
        state_->receiver_waiting = wakeup;
      }
      co_await detail::wait_for_wakeup(std::move(wakeup));
    }
  }

 private:
  std::shared_ptr<detail::CountedQueueState<T>> state_;
};

// A bounded multi-producer queue whose end follows its handles: it ends for the receiver when the last sender
// is gone, and refuses senders once the receiver is gone. Thread-safe; waits can be cancelled.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_counted_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::CountedQueueState<T>>(capacity);
  QueueSender<T> sender(state);
  return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

}  // namespace velmora::async
