#pragma once
// The one timed-wait primitive of the agent: a wake-up that waits at most so long and never loses a
// notification.
//
// Every "wait for the next item, at most this long" in the tree (WebSocket events, followed container logs,
// the watch channel, the queues, the asynchronous mutex, task ends) waits here. It is built on a timer alone:
// a notification cancels the waiter's timer, a time-out or a cancellation ends only the timer's wait. Nothing in
// the tree may race a receive on an Asio experimental channel against a timer or any other operation (a
// `parallel_group`, an `||` of awaitables): Boost 1.81 loses a buffered channel's buffer once a pending receive
// is cancelled, so after the first time-out later sends block or fail. Wait here instead.
//
// One task at a time may wait on a Signal; any thread may notify it. A notification made while nobody waits is
// kept for the next wait (several such notifications count as one).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/polling_windows.hpp"

namespace velmora::async {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Signal(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Wakes the waiter, or the next one to come. Thread-safe.
  void notify() const {
    std::lock_guard lock(state_->mutex);
    state_->notified = true;
    if (state_->waiting) state_->timer.cancel();
  }

  // Completes with (no error, true) once notified, taking the notification; (no error, false) when `deadline`
  // passes first. A cancelled wait completes with operation_aborted and leaves a notification for the next wait.
  template <typename Token>
  auto async_wait_until(Clock::time_point deadline, Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [](auto handler, std::shared_ptr<State> state, Clock::time_point until) {
          start_wait(std::move(state), until, std::move(handler));
        },
        token, state_, deadline);
  }

  // True once notified, false when the time ran out. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<bool> wait_for(Clock::duration timeout) const {
    return async_wait_until(deadline_after(timeout), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) const {
    return async_wait_until(deadline, boost::asio::use_awaitable);
  }
  // Returns once notified.
  boost::asio::awaitable<void> wait() const;
  // Sleeps through the first `count` (at least one) of `windows` until notified: the window the notification
  // came in, or `count` when none came.
  boost::asio::awaitable<std::size_t> wait_through(PollingWindows windows, std::size_t count) const;
  // Takes a notification made while nobody waited, without waiting; true if there was one.
  bool consume() const {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->notified, false);
  }

  // Now plus `timeout`, saturated at the far end of the clock.
  static Clock::time_point deadline_after(Clock::duration timeout) {
    const auto now = Clock::now();
    return timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    std::mutex mutex;
    // Touched only under `mutex`, so that notify() on any thread may cancel the wait.
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool notified = false;
    bool waiting = false;
    bool cancelled = false;
  };

  template <typename Handler>
  static void start_wait(std::shared_ptr<State> state, Clock::time_point deadline, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, state->timer.get_executor());
    std::unique_lock lock(state->mutex);
    if (state->notified) {
      state->notified = false;
      lock.unlock();
      boost::asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(boost::system::error_code{}, true);
      });
      return;
    }
    const auto generation = ++state->generation;
    state->waiting = true;
    state->cancelled = false;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state, generation](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        std::lock_guard cancel_lock(state->mutex);
        if (!state->waiting || state->generation != generation) return;
        state->cancelled = true;
        state->timer.cancel();
      });
    }
    state->timer.expires_at(deadline);
    // The timer's wait carries no cancellation slot: only this Signal cancels it.
    state->timer.async_wait(
        boost::asio::bind_executor(executor, [state, handler = std::move(handler)](boost::system::error_code) mutable {
          bool cancelled = false;
          bool notified = false;
          {
            std::lock_guard done_lock(state->mutex);
            state->waiting = false;
            cancelled = state->cancelled;
            if (!cancelled) notified = std::exchange(state->notified, false);
          }
          if (cancelled) {
            std::move(handler)(boost::asio::error::operation_aborted, false);
          } else {
            std::move(handler)(boost::system::error_code{}, notified);
          }
        }));
  }

  std::shared_ptr<State> state_;
};

inline boost::asio::awaitable<void> Signal::wait() const {
  // g++ 12 coroutine rule: see src/platform/README.md
  for (;;) {
    const bool notified = co_await wait_until(Clock::time_point::max());
    if (notified) co_return;
  }
}

inline boost::asio::awaitable<std::size_t> Signal::wait_through(PollingWindows windows, std::size_t count) const {
  // g++ 12 coroutine rule: see src/platform/README.md
  const bool notified = co_await wait_until(windows.end_of(count - 1));
  if (!notified) co_return count;
  co_return windows.resume_index(Clock::now(), count);
}

}  // namespace velmora::async
