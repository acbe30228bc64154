#pragma once
// A test's thread pool for work that hops to the agent's blocking-work threads and back.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <iostream>

#include "platform/async/blocking.hpp"

namespace velmora::testing {

// A blocking-work thread that hands a result back to a pool may still be inside that pool's wake-up call when the
// resumed test finishes and destroys the pool. The blocking threads outlive every test, so before this pool goes,
// each of them runs one more (empty) task: by then it has left whatever it was handing back.
class BlockingWorkPool : public boost::asio::thread_pool {
 public:
  explicit BlockingWorkPool(std::size_t threads) : boost::asio::thread_pool(threads) {}
  BlockingWorkPool(const BlockingWorkPool&) = delete;
  BlockingWorkPool& operator=(const BlockingWorkPool&) = delete;
  ~BlockingWorkPool() {
    drain(async::blocking_executor());
    drain(async::lengthy_blocking_executor());
    drain(async::file_work_executor());
  }

 private:
  template <typename Executor>
  static void drain(const Executor& executor) {
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(executor, [&done] { done.set_value(); });
    // Work that a failed test left blocked must not hold the whole executable.
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::cerr << "a blocking-work thread stayed busy for 60 s after the test\n";
      std::abort();
    }
  }
};

}  // namespace velmora::testing
