#pragma once
// Threads set aside for work that blocks the thread it runs on (child processes waited for, pauses that must
// block), so that the run time's own workers go on with every other task meanwhile. Brief calls (a login's
// device facts, a configuration write, a routes read), lengthy work (a bundle unpacked from a slow card, an
// interface restart with its pause) and the event loop's file writes (a bundle's downloaded pieces, a file
// replaced and synced) have threads of their own: a login must never queue behind an extraction or a slow card,
// nor a position's file behind an extraction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/async/run_on.hpp"

namespace velmora::async {

// One each: every thread keeps a stack, and the device idles for years; callers of a kind wait their turn.
inline constexpr std::size_t BLOCKING_THREADS = 1;
inline constexpr std::size_t LENGTHY_BLOCKING_THREADS = 1;
inline constexpr std::size_t FILE_WORK_THREADS = 1;

// The executor of the threads for brief blocking calls. They live until the process ends; a task spawned here
// may block, briefly.
boost::asio::any_io_executor blocking_executor();
// The executor of the threads for blocking work that may take seconds or minutes. They live until the process
// ends.
boost::asio::any_io_executor lengthy_blocking_executor();
// The executor of the threads for the writes of tasks that run on the event loop, which must not wait on the
// disk: each call is short on a healthy card and may take seconds on a slow one. Callers keep their calls to a
// bounded size (a download hands over one batch at a time), so that each waits behind a few at most.
boost::asio::any_io_executor file_work_executor();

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

// Runs the brief call `work` on a blocking-work thread and resumes the caller on its own executor with the result.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  return run_on(blocking_executor(), detail::call(std::move(work)));
}

// The same for lengthy work, on the threads kept for it.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_lengthy_blocking(Work work) {
  return run_on(lengthy_blocking_executor(), detail::call(std::move(work)));
}

// The same for a file write of a task on the event loop, on the threads kept for those.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_file_work(Work work) {
  return run_on(file_work_executor(), detail::call(std::move(work)));
}

}  // namespace velmora::async
