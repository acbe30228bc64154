/*
 * Tests ByteBudget, a byte count shared by coroutines. acquire waits until the bytes fit, and
 * take_now grants at once, past the limit if it must. The Reservation it yields can shrink, grow
 * without waiting, or release, and each of these changes held(). Copies of the budget are handed
 * to tasks and still count in the same held() and waiting(), which the tests poll before they
 * release anything. That polling makes the order of arrival certain.
 */
#include "platform/async/byte_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async/task.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using Reservation = ByteBudget::Reservation;

constexpr auto WAIT_LIMIT = 20s;

// Takes `bytes` in a task of its own; the reservation is handed over once it is granted.
struct Taker {
  // The co_spawn future becomes ready only when acquire grants, so the reservation is moved out to
  // the test thread.
  Taker(boost::asio::thread_pool& pool, const ByteBudget& budget, std::size_t bytes)
      : done(boost::asio::co_spawn(
            pool,
            [budget, bytes]() -> boost::asio::awaitable<Reservation> { co_return co_await budget.acquire(bytes); },
            boost::asio::use_future)) {}

  // A zero wait polls the grant without blocking.
  bool granted() { return done.wait_for(0s) == std::future_status::ready; }
  // A grant that never comes fails the test instead of hanging it.
  Reservation take() {
    if (done.wait_for(WAIT_LIMIT) != std::future_status::ready) {
      ADD_FAILURE() << "not granted within " << WAIT_LIMIT.count() << " s";
      // Ends the process, because get() on an ungranted future would block forever.
      std::abort();
    }
    return done.get();
  }

  std::future<Reservation> done;
};

boost::asio::awaitable<void> take_and_mark(ByteBudget budget, std::size_t bytes, std::atomic<bool>& took) {
  auto held = co_await budget.acquire(bytes);
  // Records the grant only if one arrives, so a cancelled wait leaves took false.
  took = held.bytes() == bytes;
}

TEST(ByteBudget, ServesWaitersInArrivalOrderOnceTheirBytesFit) {
  boost::asio::thread_pool pool(2);
  ByteBudget budget(100);
  auto first = testing::run_on(pool, budget.acquire(60));
  Taker large(pool, budget, 50);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  // Would fit beside the 60, but the 50 came first.
  Taker small(pool, budget, 10);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(large.granted());
  EXPECT_FALSE(small.granted());

  // The queue is strict: 10 would fit beside 60 but waits behind 50. After the shrink, 40 + 50 +
  // 10 is exactly the limit of 100, so both waiters are granted.
  first.shrink_to(40);  // 40 + 50 fit, 40 + 50 + 10 fit too
  auto large_held = large.take();
  auto small_held = small.take();
  EXPECT_EQ(large_held.bytes(), 50U);
  EXPECT_EQ(budget.held(), 100U);
  EXPECT_EQ(budget.waiting(), 0U);

  first.release();
  large_held.release();
  // Assigning an empty Reservation gives back the 10 bytes, as release() does.
  small_held = Reservation();
  EXPECT_EQ(budget.held(), 0U);
  EXPECT_EQ(budget.most_held(), 100U);
}

TEST(ByteBudget, GrantsACountLargerThanTheWholeBudgetAloneOnceNothingIsHeld) {
  boost::asio::thread_pool pool(2);
  ByteBudget budget(100);
  auto held = testing::run_on(pool, budget.acquire(1));
  Taker huge(pool, budget, 500);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  Taker after(pool, budget, 1);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  held.release();
  auto huge_held = huge.take();
  EXPECT_EQ(budget.held(), 500U);
  // The 500-byte count exceeds the limit, so it is granted only when nothing else is held, and the
  // 1-byte waiter stays out until it is released.
  EXPECT_FALSE(after.granted()) << "nothing gets in beside a count over the budget";
  huge_held.release();
  EXPECT_EQ(after.take().bytes(), 1U);
  EXPECT_EQ(budget.most_held(), 500U);
}

TEST(ByteBudget, ACancelledWaitTakesNothingAndLetsTheNextWaiterGo) {
  boost::asio::thread_pool pool(2);
  ByteBudget budget(100);
  auto held = testing::run_on(pool, budget.acquire(90));
  std::atomic<bool> cancelled_took{false};
  TaskHandle cancelled(pool.get_executor(), take_and_mark(budget, 50, cancelled_took));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  Taker next(pool, budget, 10);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(next.granted()) << "behind the first waiter";

  cancelled.cancel();
  // A non-null join result marks the task as ended by its cancellation, and the next waiter is
  // then served from the head of the queue.
  EXPECT_NE(testing::run_on(pool, cancelled.join(), WAIT_LIMIT), nullptr);
  EXPECT_EQ(next.take().bytes(), 10U);
  EXPECT_FALSE(cancelled_took.load());
  EXPECT_EQ(budget.waiting(), 0U);
  EXPECT_EQ(budget.held(), 90U);
}

TEST(ByteBudget, ServesASmallCountAheadOfALargeWaiterAsSoonAsItFits) {
  boost::asio::thread_pool pool(2);
  constexpr std::size_t limit = 64'000;
  constexpr std::size_t small = 1'000;
  // With small as the second argument, a 1000-byte count may pass the queued 3000. Held is 62000,
  // and the passing Taker's reservation is a temporary freed at once. The fill makes 63500, the
  // later 1000 would reach 64500 and waits, and once the fill is released it fits at 63000. The
  // large count still cannot fit until held is released.
  ByteBudget budget(limit, small);
  auto held = testing::run_on(pool, budget.acquire(limit - 2 * small));
  Taker large(pool, budget, 3 * small);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  // Fits beside what is held, and does not wait for the large count that came first.
  EXPECT_EQ(Taker(pool, budget, small).take().bytes(), small);
  // Does not fit now: waits, but is served before the large count once it fits.
  auto fill = budget.take_now(small + small / 2);
  Taker later(pool, budget, small);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  fill.release();
  EXPECT_EQ(later.take().bytes(), small);
  EXPECT_FALSE(large.granted());
  held.release();
  EXPECT_EQ(large.take().bytes(), 3 * small);
  EXPECT_LE(budget.most_held(), limit);
}

TEST(ByteBudget, GrowsAReservationOnlyIntoFreeRoomWithoutWaiting) {
  boost::asio::thread_pool pool(2);
  ByteBudget budget(100);
  auto growing = budget.take_now(0);
  // Growth waits for no one. It succeeds when the reservation is the only holder or the new size
  // fits beside the others: 10 + 60 held leaves room up to 40, not 41.
  EXPECT_TRUE(growing.try_grow_to(150)) << "the only holder may pass the limit, as a lone acquire does";
  growing.shrink_to(10);
  auto other = testing::run_on(pool, budget.acquire(60));
  EXPECT_TRUE(growing.try_grow_to(40));
  EXPECT_FALSE(growing.try_grow_to(41));
  EXPECT_EQ(growing.bytes(), 40U);
  EXPECT_EQ(budget.held(), 100U);
  other.release();
  EXPECT_TRUE(growing.try_grow_to(41));
  EXPECT_FALSE(Reservation().try_grow_to(1)) << "no budget to grow from";

  // What must never wait is taken at once, beyond the limit if need be.
  auto answer = budget.take_now(100);
  // 41 held plus 100 taken at once, beyond the limit of 100.
  EXPECT_EQ(budget.held(), 141U);
  answer.release();
  growing.release();
  EXPECT_EQ(budget.held(), 0U);
}

TEST(ByteBudget, NeverHoldsMoreThanItsLimitUnderManyTasksOnManyThreads) {
  boost::asio::thread_pool pool(4);
  constexpr std::size_t limit = 1'000;
  constexpr int tasks = 64;
  constexpr int rounds = 50;
  ByteBudget budget(limit);
  std::mutex mutex;
  std::size_t seen_most = 0;
  std::vector<std::future<void>> workers;
  for (int t = 0; t < tasks; ++t) {
    workers.push_back(boost::asio::co_spawn(
        pool,
        [&, t]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          for (int r = 0; r < rounds; ++r) {
            // Requests vary from 50 to 249 bytes, e.g. task 1, round 2: (37 + 22) % 200 + 50 =
            // 109.
            const std::size_t bytes = 50 + static_cast<std::size_t>((t * 37 + r * 11) % 200);
            auto held = co_await budget.acquire(bytes);
            {
              std::lock_guard lock(mutex);
              // The lock keeps the maximum seen across threads consistent; most_held() is checked
              // against the limit separately.
              seen_most = std::max(seen_most, budget.held());
            }
            // Hold it across a suspension, so that others queue meanwhile.
            timer.expires_after(std::chrono::microseconds(50));
            co_await timer.async_wait(boost::asio::use_awaitable);
            if (r % 2 == 0) held.shrink_to(bytes / 2);
          }
        },
        boost::asio::use_future));
  }
  for (auto& worker : workers) ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  EXPECT_LE(seen_most, limit);
  EXPECT_LE(budget.most_held(), limit);
  EXPECT_GT(budget.most_held(), limit / 2) << "the tasks did share the budget";
  EXPECT_EQ(budget.held(), 0U);
  EXPECT_EQ(budget.waiting(), 0U);
}

}  // namespace
}  // namespace velmora::async
