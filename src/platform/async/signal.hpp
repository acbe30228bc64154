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
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/async/polling_windows.hpp"

namespace velmora::async {

// The timer and its state live in signal.cpp, so that a header naming a Signal (every shared value does) does
// not bring Asio's timers and their services to its includers.
class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Signal(const boost::asio::any_io_executor& executor);

  // Wakes the waiter, or the next one to come. Thread-safe.
  void notify() const;

  // True once notified, taking the notification; false when the time ran out first. A cancelled wait throws
  // operation_aborted and leaves a notification for the next wait.
  boost::asio::awaitable<bool> wait_for(Clock::duration timeout) const;
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) const;
  // Returns once notified.
  boost::asio::awaitable<void> wait() const;
  // Sleeps through the first `count` (at least one) of `windows` until notified: the window the notification
  // came in, or `count` when none came.
  boost::asio::awaitable<std::size_t> wait_through(PollingWindows windows, std::size_t count) const;
  // Takes a notification made while nobody waited, without waiting; true if there was one.
  bool consume() const;

  // Now plus `timeout`, saturated at the far end of the clock.
  static Clock::time_point deadline_after(Clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::async
