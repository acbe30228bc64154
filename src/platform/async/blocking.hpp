#pragma once
// Threads set aside for work that blocks the thread it runs on (child processes waited for, pauses that must
// block), so that the run time's own workers go on with every other task meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "platform/async/run_on.hpp"

namespace velmora::async {

// The executor of the blocking-work threads. They live until the process ends; a task spawned here may block.
boost::asio::any_io_executor blocking_executor();

namespace detail {
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> call(Work work) {
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    work();
  } else {
    co_return work();
  }
}
}  // namespace detail

// Runs `work` on a blocking-work thread and resumes the caller on its own executor with the result.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  return run_on(blocking_executor(), detail::call(std::move(work)));
}

}  // namespace velmora::async
