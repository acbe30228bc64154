// A long-running loop's pass: what escapes it stays in the loop, unless the task itself is being stopped.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/async/contained.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "support/captured_stderr.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;

// Pauses first, so the pass throws after a suspension rather than at once.
boost::asio::awaitable<void> failing_pass() {
  co_await pause(1ms);
  throw std::runtime_error("the peer sent nonsense");
}

// Shows that a valued pass gives an optional: its value on success, nullopt when it throws.
boost::asio::awaitable<int> valued_pass(bool fail) {
  if (fail) throw std::runtime_error("no value today");
  co_return 7;
}

TEST(Contained, APassThatThrowsIsLoggedWithItsTaskAndCountsAsFailed) {
  logging::set_up(logging::Level::info);
  boost::asio::thread_pool pool(1);
  testing::CapturedStderr captured;
  // Void passes give false when they throw and true when they end; either way contained returns
  // instead of throwing.
  EXPECT_FALSE(testing::run_on(pool, contained("sample loop", failing_pass())));
  EXPECT_TRUE(testing::run_on(pool, contained("sample loop", pause(1ms))));
  EXPECT_EQ(testing::run_on(pool, contained("sample loop", valued_pass(false))), std::optional<int>(7));
  EXPECT_EQ(testing::run_on(pool, contained("sample loop", valued_pass(true))), std::nullopt);
  const auto text = captured.text_so_far();
  // The log line names the task and carries the exception's message.
  EXPECT_NE(text.find("ERROR: Task sample loop failed a pass and goes on: the peer sent nonsense"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR: Task sample loop failed a pass and goes on: no value today"), std::string::npos) << text;
}

TEST(Contained, ALoopWhosePassesThrowGoesOnAndStillEndsWhenCancelled) {
  logging::set_up(logging::Level::error);
  boost::asio::thread_pool pool(1);
  std::atomic<int> passes{0};
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await pause(2ms);
      auto pass = [&]() -> boost::asio::awaitable<void> {
        ++passes;
        co_await pause(1ms);
        throw std::runtime_error("again");
      };
      // Each throw is logged and swallowed here, so the loop goes on to its next pause.
      co_await contained("throwing loop", pass());
    }
  };
  testing::CapturedStderr captured;
  TaskHandle task(pool.get_executor(), loop());
  EXPECT_TRUE(testing::eventually([&] { return passes.load() >= 5; }));
  // A cancellation is no failure of a pass: it ends the loop, which would otherwise spin on waits that throw.
  task.cancel();
  // A non-null join result marks the end brought by the cancellation, which contained lets through
  // instead of absorbing it as a failed pass.
  EXPECT_NE(testing::run_on(pool, task.join(), 10s), nullptr);
  const int after = passes.load();
  // Waiting well past a 2 ms pause shows that no pass starts after the join.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes.load(), after);
}

}  // namespace
}  // namespace velmora::async
