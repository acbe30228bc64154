/*
 * Builds every Signal wait on one steady_timer guarded by a mutex. wait_until goes through
 * async_initiate to start_wait, which either completes at once on a pending notification or sets
 * the timer to the deadline. notify() sets the flag and cancels the timer when a wait is pending,
 * and the timer's completion reads the flags under the mutex to choose the result. The other waits
 * and consume() are built on wait_until and that flag.
 */
#include "platform/async/signal.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

namespace velmora::async {

struct Signal::State {
  explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
  std::mutex mutex;
  // Touched only under `mutex`, so that notify() on any thread may cancel the wait.
  boost::asio::steady_timer timer;
  // Raised for each wait that sets the timer, so a cancellation slot handler left over from an
  // earlier wait sees a different number and does nothing.
  std::uint64_t generation = 0;
  bool notified = false;
  // True from setting the timer until its completion runs; notify() cancels the timer only in that
  // span.
  bool waiting = false;
  bool cancelled = false;
};

namespace {

// Completes `handler` with (no error, true) once notified, taking the notification; (no error, false) when
// `deadline` passes first; operation_aborted when cancelled, leaving a notification for the next wait.
template <typename State, typename Handler>
void start_wait(std::shared_ptr<State> state, Signal::Clock::time_point deadline, Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler, state->timer.get_executor());
  std::unique_lock lock(state->mutex);
  if (state->notified) {
    state->notified = false;
    lock.unlock();
    // Posted rather than called here, so the handler never runs inside the initiating call.
    boost::asio::post(executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(boost::system::error_code{}, true);
    });
    return;
  }
  const auto generation = ++state->generation;
  state->waiting = true;
  // Clears the flag a previous cancelled wait left set.
  state->cancelled = false;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([state, generation](boost::asio::cancellation_type type) {
      // A none-type emission is not a cancellation request, so it is ignored.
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
        // The timer's error code is ignored: expiry, or a cancel by notify(), is told apart only
        // by the flags read below.
        bool cancelled = false;
        bool notified = false;
        {
          std::lock_guard done_lock(state->mutex);
          state->waiting = false;
          cancelled = state->cancelled;
          // A cancelled wait leaves `notified` set, so the next wait completes at once with true.
          if (!cancelled) notified = std::exchange(state->notified, false);
        }
        if (cancelled) {
          std::move(handler)(boost::asio::error::operation_aborted, false);
        } else {
          std::move(handler)(boost::system::error_code{}, notified);
        }
      }));
}

}  // namespace

Signal::Signal(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

void Signal::notify() const {
  std::lock_guard lock(state_->mutex);
  state_->notified = true;
  if (state_->waiting) state_->timer.cancel();
}

boost::asio::awaitable<bool> Signal::wait_until(Clock::time_point deadline) const {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code, bool)>(
      [](auto handler, std::shared_ptr<State> state, Clock::time_point until) {
        start_wait(std::move(state), until, std::move(handler));
      },
      boost::asio::use_awaitable, state_, deadline);
}

boost::asio::awaitable<bool> Signal::wait_for(Clock::duration timeout) const {
  return wait_until(deadline_after(timeout));
}

boost::asio::awaitable<void> Signal::wait() const {
  // g++ 12 coroutine rule: see src/platform/README.md
  for (;;) {
    // Loops only when wait_until reports false, which happens only if the timer expires.
    const bool notified = co_await wait_until(Clock::time_point::max());
    if (notified) co_return;
  }
}

boost::asio::awaitable<std::size_t> Signal::wait_through(PollingWindows windows, std::size_t count) const {
  // g++ 12 coroutine rule: see src/platform/README.md
  const bool notified = co_await wait_until(windows.end_of(count - 1));
  // When the last window ends with no notification, the result is `count`.
  if (!notified) co_return count;
  co_return windows.resume_index(Clock::now(), count);
}

bool Signal::consume() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->notified, false);
}

Signal::Clock::time_point Signal::deadline_after(Clock::duration timeout) {
  const auto now = Clock::now();
  // Compares before adding so the sum cannot overflow: a timeout of Clock::duration::max() yields
  // time_point::max() instead of wrapping.
  return timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
}

}  // namespace velmora::async
