#pragma once
// Pauses and periodic schedules for the long-running loops. Each wait is a wait of the calling task only; no
// worker thread is held.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "platform/async/polling_windows.hpp"

namespace velmora::async {

inline boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> pause_until(std::chrono::steady_clock::time_point until) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A schedule whose first tick is now; ticks missed while a pass overran fire at once, one pass each.
class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next_ += period_;
  }

  // Gives up the ticks already past: the next tick is the first of the schedule still to come.
  void skip_missed() { next_ = PollingWindows(next_, period_).next_start_after(std::chrono::steady_clock::now()); }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velmora::async
