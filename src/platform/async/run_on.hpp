#pragma once
// Runs a coroutine on another executor (typically a strand of its own) and resumes the caller with its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace velmora::async {

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// The result need not be default-constructible, as co_spawn's own completion wants.
template <typename T, typename Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> work) {
  auto result = co_await boost::asio::co_spawn(executor, detail::as_optional(std::move(work)),
                                               boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velmora::async
