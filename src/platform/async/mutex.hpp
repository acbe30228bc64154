#pragma once
// An asynchronous mutex: waiters queue in FIFO order and suspend instead of blocking a worker thread.
// Thread-safe; a pending lock() can be cancelled like any Asio operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/signal.hpp"

namespace velmora::async {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope (or on unlock()).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  // The executor is kept for compatibility of construction; waiters wait on their own executors.
  explicit AsyncMutex(const boost::asio::any_io_executor& /*executor*/) {}
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // An uncontended lock completes at once, on the caller's thread, without suspending.
  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    try {
      co_await waiter->granted_signal.wait();
    } catch (...) {
      give_up(waiter);
      throw;
    }
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // How many lock() calls are queued behind the holder.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : granted_signal(executor) {}
    Signal granted_signal;
    bool granted = false;  // under the mutex's own lock
  };

  void release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter; it stays taken.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->granted_signal.notify();
  }

  // A cancelled waiter leaves the queue, or hands on the lock it was given as it gave up.
  void give_up(const std::shared_ptr<Waiter>& waiter) {
    bool pass_on = false;
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {
        pass_on = true;
      } else {
        std::erase(waiters_, waiter);
      }
    }
    if (pass_on) release();
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
template <typename T>
concept ComparableValue = std::is_trivially_copyable_v<T> && std::equality_comparable<T>;
template <typename T>
concept Sized = requires(const T& value) {
  { value.size() } -> std::convertible_to<std::size_t>;
};

// What a change of a shared value is seen in: a small comparable value by itself, a container by its size, an
// optional by whether it holds a value.
template <typename T>
struct ChangeMark {
  static constexpr bool watchable = false;
  struct Nothing {
    friend bool operator==(Nothing, Nothing) = default;
  };
  static Nothing of(const T&) { return {}; }
};
template <ComparableValue T>
struct ChangeMark<T> {
  static constexpr bool watchable = true;
  static T of(const T& value) { return value; }
};
template <typename T>
requires(!ComparableValue<T> && Sized<T>) struct ChangeMark<T> {
  static constexpr bool watchable = true;
  static std::size_t of(const T& value) { return value.size(); }
};
template <typename U>
requires(!ComparableValue<std::optional<U>>) struct ChangeMark<std::optional<U>> {
  static constexpr bool watchable = true;
  static bool of(const std::optional<U>& value) { return value.has_value(); }
};
}  // namespace detail

// One value behind its own asynchronous mutex, shared by reference count. Lock it for one read or one write.
// A small comparable value, a container or an optional can also be watched: a task that would otherwise look at
// it on every pass sleeps until it changes (a container until its size changes, an optional until it is filled
// or emptied).
template <typename T>
class Shared {
  using Mark = detail::ChangeMark<T>;
  static constexpr bool watchable = Mark::watchable;
  struct State;

 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : guard_(std::move(other.guard_)),
          state_(std::exchange(other.state_, nullptr)),
          before_(std::move(other.before_)) {}
    Locked& operator=(Locked&&) = delete;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // Watchers learn of a change while the lock is still held, so that none reads the old value after waking.
    ~Locked() {
      if constexpr (watchable) {
        if (state_ != nullptr && !(Mark::of(state_->value) == before_)) {
          if constexpr (detail::ComparableValue<T>) state_->published.store(state_->value, std::memory_order_release);
          state_->wake_watchers();
        }
      }
    }

    T& operator*() { return state_->value; }
    T* operator->() { return &state_->value; }

   private:
    friend class Shared;
    Locked(AsyncMutex::Guard guard, State* state)
        : guard_(std::move(guard)), state_(state), before_(Mark::of(state->value)) {}
    AsyncMutex::Guard guard_;
    State* state_;
    decltype(Mark::of(std::declval<const T&>())) before_;
  };

  // Holds a wake-up on the value's changes until it goes out of scope.
  class Watch {
   public:
    Watch(Watch&& other) noexcept : state_(std::move(other.state_)), wakeup_(std::move(other.wakeup_)) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      if (!state_) return;
      std::lock_guard lock(state_->watchers_mutex);
      std::erase(state_->watchers, wakeup_);
    }

   private:
    friend class Shared;
    Watch(std::shared_ptr<State> state, std::shared_ptr<Signal> wakeup)
        : state_(std::move(state)), wakeup_(std::move(wakeup)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Signal> wakeup_;
  };

  Shared(const boost::asio::any_io_executor& executor, T value)
      : state_(std::make_shared<State>(executor, std::move(value))) {}

  boost::asio::awaitable<Locked> lock() const {
    auto guard = co_await state_->mutex.lock();
    co_return Locked(std::move(guard), state_.get());
  }

  // Reads a copy of the value, holding the lock only for the copy.
  boost::asio::awaitable<T> get() const {
    auto locked = co_await lock();
    co_return *locked;
  }

  boost::asio::awaitable<void> set(T value) const {
    auto locked = co_await lock();
    *locked = std::move(value);
  }

  // The value as the last write left it, read without the lock: for readers that only show it, which would
  // otherwise queue behind every holder of the lock and be handed over from thread to thread.
  T snapshot() const requires detail::ComparableValue<T> { return state_->published.load(std::memory_order_acquire); }

  // Notifies `wakeup` after each write that changes the value (a container: its size), until the returned watch
  // is dropped. One wake-up may watch several values.
  [[nodiscard]] Watch watch(std::shared_ptr<Signal> wakeup) const requires watchable {
    std::lock_guard lock(state_->watchers_mutex);
    state_->watchers.push_back(wakeup);
    return Watch(state_, std::move(wakeup));
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& executor, T v) : mutex(executor), value(std::move(v)), published(value) {}
    void wake_watchers() {
      std::lock_guard lock(watchers_mutex);
      for (const auto& wakeup : watchers) wakeup->notify();
    }
    struct Unpublished {
      explicit Unpublished(const T&) {}
    };
    AsyncMutex mutex;
    T value;
    // A copy of `value` for snapshot(), written as each change is released.
    std::conditional_t<detail::ComparableValue<T>, std::atomic<T>, Unpublished> published;
    std::mutex watchers_mutex;
    std::vector<std::shared_ptr<Signal>> watchers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::async
