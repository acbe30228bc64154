#pragma once
// Runs a coroutine to its end from a test's thread, failing the test instead of hanging.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>

namespace velmora::testing {

// Waits at most `limit` for `work` on `pool`; a longer wait aborts the test binary (a hang is a failure).
template <typename T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work,
         std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto wait = [&](auto& future) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out after " << limit.count() << " s";
      std::abort();
    }
  };
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
    wait(future);
    future.get();
  } else {
    // co_spawn wants a default-constructible result; an optional makes any T one.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future = boost::asio::co_spawn(pool, wrapped(std::move(work)), boost::asio::use_future);
    wait(future);
    return *future.get();
  }
}

}  // namespace velmora::testing
