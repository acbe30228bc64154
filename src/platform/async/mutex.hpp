#pragma once
// An asynchronous mutex: waiters queue in FIFO order and suspend instead of blocking a worker thread.
// Thread-safe; a pending lock() can be cancelled like any Asio operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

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

  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    // The one-place channel holds a token while the mutex is taken; a full channel makes senders queue.
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
  }

 private:
  void release() {
    // Taking the token hands the mutex to the first queued waiter, if any.
    slot_.try_receive([](boost::system::error_code) {});
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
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
