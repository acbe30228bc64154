// The file-work threads beside the other blocking-work threads: no kind of work waits behind another kind.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "platform/async/blocking.hpp"
#include "support/blocking_work_pool.hpp"

namespace velmora::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps every thread of one executor blocked until released, as a card that stalls keeps its writers.
class StalledLaneThreads {
 public:
  // Posts one task per thread; each task counts itself held and then waits for release. The
  // constructor waits up to 30 s for all of them, so a task that never starts shows up as
  // all_held() false rather than as a hang.
  StalledLaneThreads(const asio::any_io_executor& executor, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      asio::post(executor, [this] {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --held_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    all_held_ = changed_.wait_for(lock, 30s, [&] { return held_ == threads; });
  }
  // Releases the tasks and waits until every one has left. This frees the lane's threads before
  // the next case, and the members the tasks lock and read outlive them.
  ~StalledLaneThreads() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return held_ == 0; });
  }
  StalledLaneThreads(const StalledLaneThreads&) = delete;
  StalledLaneThreads& operator=(const StalledLaneThreads&) = delete;
  bool all_held() const { return all_held_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool all_held_ = false;
};

using LaneCall = std::function<asio::awaitable<int>()>;

// Each case holds every thread of one lane, and a call on another lane must still finish within 30
// s.
TEST(FileWork, NoKindOfBlockingWorkWaitsBehindAnotherKind) {
  const LaneCall brief = [] { return run_blocking([] { return 1; }); };
  const LaneCall lengthy = [] { return run_lengthy_blocking([] { return 2; }); };
  const LaneCall file = [] { return run_file_work([] { return 3; }); };
  const struct {
    const char* name;
    asio::any_io_executor held;
    std::size_t threads;
    const LaneCall& call;
    int answer;
  } cases[] = {
      {"a login's brief call behind a stalled file write", file_work_executor(), FILE_WORK_THREADS, brief, 1},
      {"an extraction behind a stalled file write", file_work_executor(), FILE_WORK_THREADS, lengthy, 2},
      {"a position's file behind an extraction", lengthy_blocking_executor(), LENGTHY_BLOCKING_THREADS, file, 3},
      {"a file write behind brief calls", blocking_executor(), BLOCKING_THREADS, file, 3},
  };
  // A single thread runs each coroutine, so only the lane under test can be the one that blocks.
  testing::BlockingWorkPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built per case, so the previous lane is released before the next is held.
    StalledLaneThreads held(c.held, c.threads);
    ASSERT_TRUE(held.all_held());
    auto answer = asio::co_spawn(pool, c.call(), asio::use_future);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
  }
}

}  // namespace
}  // namespace velmora::async
