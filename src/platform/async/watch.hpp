#pragma once
// A one-value watch channel: one sender, any number of receivers. Receivers see the latest value and wait
// for changes; the sender knows how many receivers are left. Thread-safe; changed() can be cancelled without
// losing a later change.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async/signal.hpp"

namespace velmora::async {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Signal>> wakeups;

  void wake_all() {
    for (const auto& wakeup : wakeups) wakeup->notify();
  }
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (wakeup_) std::erase(state_->wakeups, wakeup_);
  }

  // The latest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until a value newer than the last one seen is sent; true then, false once the sender is gone.
  boost::asio::awaitable<bool> changed() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> wakeup;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
        if (!wakeup_) {
          wakeup_ = std::make_shared<Signal>(executor);
          state_->wakeups.push_back(wakeup_);
        }
        wakeup = wakeup_;
      }
      co_await wakeup->wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Signal> wakeup_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all();
  }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace velmora::async
