#pragma once
// Bounded queues whose waits are built on Signal, so a receive may give up after a time (or be cancelled)
// without losing an item or breaking the queue. Thread-safe.
//
// BoundedQueue: any number of senders, one receiver; close() ends it for senders, the receiver drains what is
// left and then sees the end. make_counted_queue: the same, but the end follows the handles (the last sender
// gone ends it for the receiver; the receiver gone fails every sender).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/signal.hpp"

namespace velmora::async {

// What a timed receive met.
template <typename T>
struct Received {
  enum class Status { item, timed_out, ended };
  Status status = Status::ended;
  std::optional<T> item;  // for Status::item
};

namespace detail {

template <typename T>
class QueueCore {
 public:
  explicit QueueCore(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false (the item dropped) once the queue refuses senders.
  boost::asio::awaitable<bool> send(T item) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Signal> room;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (refusing_) co_return false;
        if (items_.size() < capacity_) {
          push(std::move(item));
          co_return true;
        }
        if (!room) room = std::make_shared<Signal>(executor);
        senders_waiting_.push_back(room);
      }
      try {
        co_await room->wait();
      } catch (...) {
        std::lock_guard lock(mutex_);
        std::erase(senders_waiting_, room);
        throw;
      }
    }
  }

  bool try_send(T item) {
    std::lock_guard lock(mutex_);
    if (refusing_ || items_.size() >= capacity_) return false;
    push(std::move(item));
    return true;
  }

  // Puts `item` in beyond the capacity, for a last item that must not wait; false once refusing senders.
  bool force_send(T item) {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;
    push(std::move(item));
    return true;
  }

  boost::asio::awaitable<Received<T>> receive_until(Signal::Clock::time_point deadline) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> arrival;
      {
        std::lock_guard lock(mutex_);
        if (auto taken = take()) co_return std::move(*taken);
        if (!arrival_) arrival_ = std::make_shared<Signal>(executor);
        arrival = arrival_;
      }
      const bool notified = co_await arrival->wait_until(deadline);
      if (!notified) {
        // An item that came just as the time ran out is still delivered.
        std::lock_guard lock(mutex_);
        if (auto taken = take()) co_return std::move(*taken);
        co_return Received<T>{Received<T>::Status::timed_out, std::nullopt};
      }
    }
  }

  // No more items will come: the receiver drains and then sees the end.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (arrival_) arrival_->notify();
    notify_observers();
  }

  // Whether a receive would complete at once (an item, or the end).
  bool ready() {
    std::lock_guard lock(mutex_);
    return !items_.empty() || ended_;
  }

  // `wakeup` is notified at each arrival (and at the end) until it is unobserved; for a receiver that waits on
  // several queues at once before receiving from one of them.
  void observe(std::shared_ptr<Signal> wakeup) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(wakeup));
  }
  void unobserve(const std::shared_ptr<Signal>& wakeup) {
    std::lock_guard lock(mutex_);
    std::erase(observers_, wakeup);
  }

  // Senders are refused from now on; with `drop`, the queued items go too.
  void refuse_senders(bool drop) {
    std::lock_guard lock(mutex_);
    refusing_ = true;
    if (drop) items_.clear();
    wake_senders();
  }

 private:
  void push(T item) {
    items_.push_back(std::move(item));
    if (arrival_) arrival_->notify();
    notify_observers();
  }

  void notify_observers() {
    for (const auto& observer : observers_) observer->notify();
  }

  std::optional<Received<T>> take() {
    if (!items_.empty()) {
      Received<T> received{Received<T>::Status::item, std::move(items_.front())};
      items_.pop_front();
      wake_senders();
      return received;
    }
    if (ended_) return Received<T>{Received<T>::Status::ended, std::nullopt};
    return std::nullopt;
  }

  void wake_senders() {
    for (const auto& room : senders_waiting_) room->notify();
    senders_waiting_.clear();
  }

  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool ended_ = false;
  bool refusing_ = false;
  std::shared_ptr<Signal> arrival_;
  std::vector<std::shared_ptr<Signal>> senders_waiting_;
  std::vector<std::shared_ptr<Signal>> observers_;
};

template <typename T>
boost::asio::awaitable<std::optional<T>> receive_item(QueueCore<T>& core) {
  auto received = co_await core.receive_until(Signal::Clock::time_point::max());
  co_return std::move(received.item);
}

}  // namespace detail

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : core_(std::make_shared<detail::QueueCore<T>>(capacity)) {}

  // Waits for room; false once the queue is closed (the item dropped).
  boost::asio::awaitable<bool> send(T item) { return core_->send(std::move(item)); }
  bool try_send(T item) { return core_->try_send(std::move(item)); }

  // Sends a last item without waiting for room, then closes the queue.
  void close_with(T last) {
    core_->force_send(std::move(last));
    close();
  }

  // No value once the queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() { return detail::receive_item(*core_); }
  boost::asio::awaitable<Received<T>> receive_for(Signal::Clock::duration timeout) {
    return core_->receive_until(Signal::deadline_after(timeout));
  }

  // Later sends fail and waiting senders give up; the receiver still gets what was queued.
  void close() {
    core_->refuse_senders(false);
    core_->end();
  }

  bool ready() const { return core_->ready(); }
  void observe(std::shared_ptr<Signal> wakeup) const { core_->observe(std::move(wakeup)); }
  void unobserve(const std::shared_ptr<Signal>& wakeup) const { core_->unobserve(wakeup); }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
class QueueReceiver;

namespace detail {
template <typename T>
struct CountedQueueState {
  explicit CountedQueueState(std::size_t capacity) : core(capacity) {}
  QueueCore<T> core;
  std::mutex mutex;
  std::size_t senders = 0;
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
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->core.end();
    state_ = nullptr;
  }

  // Waits for room; false (the item dropped) when the receiver is gone, before or while waiting.
  boost::asio::awaitable<bool> send(T item) { return state_->core.send(std::move(item)); }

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
    if (state_) state_->core.refuse_senders(true);
  }

  // The next item; no value once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() { return detail::receive_item(state_->core); }

 private:
  std::shared_ptr<detail::CountedQueueState<T>> state_;
};

// A bounded multi-producer queue whose end follows its handles. Waits can be cancelled.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_counted_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::CountedQueueState<T>>(capacity);
  QueueSender<T> sender(state);
  return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

}  // namespace velmora::async
