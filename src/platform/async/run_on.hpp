#pragma once
// Runs a coroutine on another executor (typically a strand of its own) and resumes the caller with its result.
// A cancellation of the caller reaches the coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::async {

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// co_spawn forwards a cancellation to the other executor by itself, but Boost 1.81 sends it there with a bare
// pointer to the signal it keeps beside the caller's completion; when the work completes first, the caller's
// resumption frees that signal before the forwarded cancellation reads it. The signal here is shared with the
// forwarding and emitted on the work's own executor, where the work cannot complete meanwhile (co_spawn then
// hands it on in place), and a cancellation that comes too late finds the work's slot cleared.
template <typename T, typename Executor>
boost::asio::awaitable<T> spawn_forwarding_cancellation(Executor executor, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (!caller.is_connected()) co_return co_await asio::co_spawn(executor, std::move(work), asio::use_awaitable);
  auto forward = std::make_shared<asio::cancellation_signal>();
  // The caller's completion clears its slot, and this with it.
  caller.assign([forward, executor](asio::cancellation_type type) {
    asio::dispatch(executor, [forward, type] { forward->emit(type); });
  });
  co_return co_await asio::co_spawn(executor, std::move(work),
                                    asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
}
}  // namespace detail

// The result need not be default-constructible, as co_spawn's own completion wants.
template <typename T, typename Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::spawn_forwarding_cancellation(std::move(executor), std::move(work));
  } else {
    auto result = co_await detail::spawn_forwarding_cancellation(std::move(executor),
                                                                 detail::as_optional(std::move(work)));
    co_return std::move(*result);
  }
}

}  // namespace velmora::async
