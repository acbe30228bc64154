#pragma once
// An asynchronous mutex: waiters queue in FIFO order and suspend instead of blocking a worker thread.
// Thread-safe; a pending lock() can be cancelled like any Asio operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/signal.hpp"

namespace velmora::async {

namespace asio = boost::asio;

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
  explicit AsyncMutex(const asio::any_io_executor& /*executor*/) {}
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // An uncontended lock completes at once, on the caller's thread, without suspending.
  asio::awaitable<Guard> lock() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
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

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : granted_signal(executor) {}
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

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// One value behind its own asynchronous mutex, shared by reference count. Lock it for one read or one write.
template <typename T>
class Shared {
 public:
  class Locked {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Shared;
    Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Shared(const asio::any_io_executor& executor, T value)
      : state_(std::make_shared<State>(executor, std::move(value))) {}

  asio::awaitable<Locked> lock() const {
    auto guard = co_await state_->mutex.lock();
    co_return Locked(std::move(guard), &state_->value);
  }

  // Reads a copy of the value, holding the lock only for the copy.
  asio::awaitable<T> get() const {
    auto locked = co_await lock();
    co_return *locked;
  }

  asio::awaitable<void> set(T value) const {
    auto locked = co_await lock();
    *locked = std::move(value);
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, T v) : mutex(executor), value(std::move(v)) {}
    AsyncMutex mutex;
    T value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::async
