#pragma once
// One pass of a long-running loop, with whatever escapes it kept inside the loop. A loop that ended on one bad
// event would be a capability lost until the process restarts, which on an unattended device may be months away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velmora::async {

// Logs at ERROR, target "velmora::async", that a pass of task `name` failed, and why.
void report_failed_pass(std::string_view name, const std::exception_ptr& error) noexcept;

namespace contained_detail {
// Whether the awaiting task has been asked to stop: its pass then ends it as asked instead of being contained,
// since every later wait would throw at once again.
inline boost::asio::awaitable<bool> cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}
}  // namespace contained_detail

// Awaits `pass`. An exception out of it is logged with the task's name and the pass counts as failed: true when
// the pass completed, false when it failed. A cancellation of the task goes on out of it.
inline boost::asio::awaitable<bool> contained(std::string_view name, boost::asio::awaitable<void> pass) {
  std::exception_ptr failure;
  try {
    co_await std::move(pass);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  const bool stopping = co_await contained_detail::cancelled();
  if (stopping) std::rethrow_exception(failure);
  report_failed_pass(name, failure);
  co_return false;
}

// The same for a pass with a result: no value when it failed.
template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> contained(std::string_view name,
                                                                                boost::asio::awaitable<T> pass) {
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(co_await std::move(pass));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  const bool stopping = co_await contained_detail::cancelled();
  if (stopping) std::rethrow_exception(failure);
  report_failed_pass(name, failure);
  co_return std::nullopt;
}

}  // namespace velmora::async
