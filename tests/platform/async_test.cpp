/*
 * Tests the coroutine primitives on boost::asio thread pools: an AsyncMutex with waiters served in
 * order, Shared values with lock, set, get, snapshots without the lock and watches that notify a
 * Signal on visible changes, watch channels, bounded and counted queues, Signal, TaskHandle and
 * run_on. Tests drive coroutines either through run, which blocks the test thread until the
 * awaitable finishes on the pool within 20 seconds, or through co_spawn with use_future when the
 * test must act while a coroutine is still waiting. Many cases race a wait against pause with the
 * || operator to check that a cancelled wait leaves the primitive's state as it was.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/async/watch.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

template <typename T>
T run(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
  // Blocks the calling test thread until work finishes on pool, with a 20-second limit.
  return testing::run_on(pool, std::move(work), 20s);
}

TEST(AsyncMutex, ExcludesAndServesWaitersInArrivalOrder) {
  boost::asio::thread_pool pool(4);
  AsyncMutex mutex(pool.get_executor());
  std::vector<int> order;
  // The lock is taken before any waiter starts, so all five must queue behind it.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(boost::asio::co_spawn(
        pool,
        [&, i]() -> boost::asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);  // guarded by the mutex
        },
        boost::asio::use_future));
    // Each waiter queues before the next one starts.
    ASSERT_TRUE(testing::eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  holder->unlock();
  // The single unlock hands the lock from waiter to waiter; order records that hand-off, which
  // must match the order in which they queued.
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Once every guard has been dropped the mutex is free again.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Shared, ManyWritersLoseNoUpdate) {
  boost::asio::thread_pool pool(8);
  Shared<int> counter(pool.get_executor(), 0);
  std::vector<std::future<void>> tasks;
  // 16 tasks each make 200 increments; each reads the value, yields to the pool with post while
  // still holding the lock, then writes. Without exclusion the yield lets tasks overwrite each
  // other and the total ends below 3200.
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(boost::asio::co_spawn(
        pool,
        [counter]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto value = co_await counter.lock();
            const int seen = *value;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            *value = seen + 1;
          }
        },
        boost::asio::use_future));
  }
  // get rethrows any exception a task ended with.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(run(pool, counter.get()), 16 * 200);
}

TEST(Shared, ASnapshotShowsTheLastReleasedWriteWithoutTheLock) {
  boost::asio::thread_pool pool(2);
  enum class Mode : std::uint8_t { on, off };
  Shared<Mode> mode(pool.get_executor(), Mode::off);
  // snapshot returns at once without awaiting anything.
  EXPECT_EQ(mode.snapshot(), Mode::off);
  run(pool, mode.set(Mode::on));
  EXPECT_EQ(mode.snapshot(), Mode::on);
  // A holder of the lock neither blocks a snapshot nor shows it a write it has not released yet.
  auto changed = [&]() -> boost::asio::awaitable<std::pair<Mode, Mode>> {
    Mode while_held{};
    {
      auto locked = co_await mode.lock();
      *locked = Mode::off;
      // Taken while the lock still holds an unreleased write, so it still shows on.
      while_held = mode.snapshot();
    }
    // Taken after the guard has gone out of scope, so it shows the released write off.
    co_return std::pair{while_held, mode.snapshot()};
  };
  EXPECT_EQ(run(pool, changed()), (std::pair{Mode::on, Mode::off}));
}

TEST(Shared, AWatchWakesOnChangesOfEitherValueButNotOnReadsOrEqualWrites) {
  boost::asio::thread_pool pool(2);
  Shared<int> first(pool.get_executor(), 0);
  Shared<bool> second(pool.get_executor(), false);
  // One Signal is shared by both watches, so a change to either value notifies it.
  const auto changed = std::make_shared<Signal>(pool.get_executor());
  // Whether the wake-up has a notification waiting, taking it.
  const auto woken = [&] { return run(pool, changed->wait_for(0ms)); };
  {
    // The watches last until the end of this block; the step after it checks that dropping them
    // stops the notifications.
    const auto first_watch = first.watch(changed);
    const auto second_watch = second.watch(changed);
    struct Step {
      const char* what;
      std::function<boost::asio::awaitable<void>()> act;
      bool wakes;
    };
    const std::vector<Step> steps{
        {"a read", [&]() -> boost::asio::awaitable<void> { (void)co_await first.get(); }, false},
        {"an equal write", [&] { return first.set(0); }, false},
        {"a change", [&] { return first.set(1); }, true},
        {"a change through a lock", [&]() -> boost::asio::awaitable<void> { *co_await first.lock() = 2; }, true},
        {"a change written back",
         [&]() -> boost::asio::awaitable<void> {
           // The value goes to 3 and back to 2 under one lock; the expectation shows only the
           // value at release counts, not writes made while locked.
           auto locked = co_await first.lock();
           *locked = 3;
           *locked = 2;
         },
         false},
        {"a change of the other value", [&] { return second.set(true); }, true},
    };
    // Each step is followed by a wait that takes any notification, so one step's wake-up cannot be
    // counted for the next.
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      run(pool, step.act());
      EXPECT_EQ(woken(), step.wakes);
    }
  }
  run(pool, first.set(7));
  EXPECT_FALSE(woken()) << "a dropped watch wakes nobody";
}

TEST(Shared, AContainerIsWatchedByItsSizeAndAnOptionalByWhetherItHoldsAValue) {
  boost::asio::thread_pool pool(2);
  Shared<std::vector<std::string>> list(pool.get_executor(), {});
  Shared<std::optional<std::string>> slot(pool.get_executor(), std::nullopt);
  const auto changed = std::make_shared<Signal>(pool.get_executor());
  const auto list_watch = list.watch(changed);
  const auto slot_watch = slot.watch(changed);
  struct Step {
    const char* what;
    std::function<boost::asio::awaitable<void>()> act;
    bool wakes;
  };
  const std::vector<Step> steps{
      {"an item added", [&]() -> boost::asio::awaitable<void> { (co_await list.lock())->push_back("a"); }, true},
      {"an item changed", [&]() -> boost::asio::awaitable<void> { (co_await list.lock())->front() = "b"; }, false},
      {"the list emptied", [&]() -> boost::asio::awaitable<void> { (co_await list.lock())->clear(); }, true},
      {"the optional filled", [&] { return slot.set("x"); }, true},
      {"its value replaced", [&] { return slot.set("y"); }, false},
      {"the optional emptied", [&] { return slot.set(std::nullopt); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    run(pool, step.act());
    EXPECT_EQ(run(pool, changed->wait_for(0ms)), step.wakes);
  }
}

TEST(Watch, ReceiversSeeChangesAndTheSenderSeesThemLeave) {
  boost::asio::thread_pool pool(2);
  auto [sender, receiver] = make_watch(false);
  // The count includes copies of the receiver, as the scope below shows going from 2 back to 1.
  EXPECT_EQ(sender.receiver_count(), 1U);
  {
    auto copy = receiver;
    EXPECT_EQ(sender.receiver_count(), 2U);
  }
  EXPECT_EQ(sender.receiver_count(), 1U);

  auto waiting = boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<bool> {
        const bool changed = co_await receiver.changed();
        // changed() gives true on a send, after which borrow reads the new value.
        co_return changed&& receiver.borrow();
      },
      boost::asio::use_future);
  // The pause gives the spawned coroutine time to start waiting before the send.
  run(pool, pause(20ms));
  sender.send(true);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(Watch, ChangedEndsWhenTheSenderIsDroppedAndCanBeCancelled) {
  boost::asio::thread_pool pool(2);
  auto watch = std::make_optional(make_watch(0));
  auto receiver = watch->second;
  auto waiting = boost::asio::co_spawn(pool, receiver.changed(), boost::asio::use_future);
  run(pool, pause(20ms));
  // Dropping the pair destroys the only sender while the copied receiver lives on, which ends the
  // pending changed() with false.
  watch.reset();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  auto [sender, r2] = make_watch(0);
  // The timer wins; the pending changed() must give way instead of holding the race open.
  auto raced = run(pool, [&]() -> boost::asio::awaitable<int> {
    // Index 1 means pause won, which requires changed() to answer cancellation.
    auto result = co_await (r2.changed() || pause(20ms));
    co_return static_cast<int>(result.index());
  }());
  EXPECT_EQ(raced, 1);
}

TEST(BoundedQueue, DeliversInOrderAndEndsWhenClosed) {
  boost::asio::thread_pool pool(2);
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_send(1));
  EXPECT_TRUE(queue.try_send(2));
  // With capacity 2 the third item is refused rather than waited for.
  EXPECT_FALSE(queue.try_send(3)) << "full";
  EXPECT_EQ(run(pool, queue.receive()), 1);
  EXPECT_EQ(run(pool, queue.receive()), 2);
  queue.close();
  // After close and with the buffer drained, receive yields nullopt.
  EXPECT_EQ(run(pool, queue.receive()), std::nullopt);
}

TEST(CountedQueue, DrainsAfterTheLastSenderAndThenEnds) {
  boost::asio::thread_pool pool(2);
  auto queue = std::make_optional(make_counted_queue<int>(2));
  auto receiver = std::move(queue->second);
  {
    auto clone = queue->first;
    // The clone is dropped after its send, and the queue stays open because the original sender
    // remains.
    EXPECT_TRUE(run(pool, clone.send(1)));
  }
  EXPECT_TRUE(run(pool, queue->first.send(2)));
  // Full: a third send waits until the receiver makes room.
  auto third = boost::asio::co_spawn(pool, queue->first.send(3), boost::asio::use_future);
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  // Taking item 1 frees a slot, which lets the waiting send of 3 finish.
  EXPECT_EQ(run(pool, receiver.receive()), 1);
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  // Resetting the optional drops the last sender; the receiver still drains 2 and 3 before it sees
  // the end.
  queue.reset();  // the last sender
  EXPECT_EQ(run(pool, receiver.receive()), 2);
  EXPECT_EQ(run(pool, receiver.receive()), 3);
  EXPECT_EQ(run(pool, receiver.receive()), std::nullopt);
}

TEST(CountedQueue, ReceiverWaitsForSendersAndItsLossFailsWaitingSenders) {
  boost::asio::thread_pool pool(2);
  auto [sender, receiver_value] = make_counted_queue<int>(1);
  auto receiver = std::make_optional(std::move(receiver_value));
  auto waiting = boost::asio::co_spawn(pool, receiver->receive(), boost::asio::use_future);
  // With senders alive and nothing queued, receive waits instead of ending.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(run(pool, sender.send(7)));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 7);

  EXPECT_TRUE(run(pool, sender.send(8)));
  // Capacity 1 is already taken by 8, so sending 9 has to wait.
  auto blocked = boost::asio::co_spawn(pool, sender.send(9), boost::asio::use_future);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Dropping the receiver fails the waiting send with false, and every send after it fails too.
  receiver.reset();
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(run(pool, sender.send(10)));
}

// Boost 1.81's channels lose their buffer once a pending receive is cancelled; these waits must not.
TEST(Signal, KeepsANotificationAcrossTimeOutsAndCancelledWaits) {
  boost::asio::thread_pool pool(2);
  Signal signal(pool.get_executor());
  signal.notify();
  EXPECT_TRUE(run(pool, signal.wait_for(0ms))) << "a notification made before the wait is kept";
  EXPECT_FALSE(run(pool, signal.wait_for(10ms))) << "and taken by the first wait";
  // Three waits are cancelled by the timer while nothing is pending, and the notify that follows
  // must still be delivered.
  for (int i = 0; i < 3; ++i) {
    const auto raced = run(pool, [&]() -> boost::asio::awaitable<std::size_t> {
      auto result = co_await (signal.wait() || pause(5ms));
      co_return result.index();
    }());
    EXPECT_EQ(raced, 1U) << "the timer wins while nobody notifies";
  }
  signal.notify();
  EXPECT_TRUE(run(pool, signal.wait_for(20s)));

  // Here the notify arrives after the wait has started.
  auto waiting = boost::asio::co_spawn(pool, signal.wait_for(20s), boost::asio::use_future);
  run(pool, pause(20ms));
  signal.notify();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(BoundedQueue, TimedReceivesThatRunOutLoseNothing) {
  boost::asio::thread_pool pool(2);
  BoundedQueue<int> queue(4);
  for (int i = 0; i < 5; ++i) {
    // Five timed-out receives, one more than the capacity, run on an empty queue before any item
    // is sent.
    EXPECT_EQ(run(pool, queue.receive_for(1ms)).status, Received<int>::Status::timed_out);
  }
  // The receive is cancelled by the timer instead of timing out.
  run(pool, [&]() -> boost::asio::awaitable<void> { co_await (queue.receive() || pause(5ms)); }());
  // After waits that ran out or were cancelled, the buffer still takes items without a receiver waiting.
  EXPECT_TRUE(queue.try_send(1));
  EXPECT_TRUE(queue.try_send(2));
  auto first = run(pool, queue.receive_for(20s));
  ASSERT_EQ(first.status, Received<int>::Status::item);
  EXPECT_EQ(*first.item, 1);
  EXPECT_EQ(run(pool, queue.receive()), 2);

  auto waiting = boost::asio::co_spawn(pool, queue.receive_for(20s), boost::asio::use_future);
  run(pool, pause(20ms));
  EXPECT_TRUE(queue.try_send(3));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().item, 3);

  // close_with adds a final item even when full, then closes the queue.
  queue.close_with(4);
  EXPECT_FALSE(queue.try_send(5)) << "closed";
  EXPECT_EQ(run(pool, queue.receive()), 4) << "the last item goes in whatever the capacity";
  // After the final item the timed receive reports ended rather than timed_out.
  EXPECT_EQ(run(pool, queue.receive_for(20s)).status, Received<int>::Status::ended);
}

TEST(Watch, AChangeSentAfterACancelledWaitIsSeen) {
  boost::asio::thread_pool pool(2);
  auto [sender, receiver] = make_watch(0);
  for (int i = 0; i < 3; ++i) {
    // Three changed() waits are cancelled before the one that must see the send.
    run(pool, [&]() -> boost::asio::awaitable<void> { co_await (receiver.changed() || pause(5ms)); }());
  }
  auto waiting = boost::asio::co_spawn(pool, receiver.changed(), boost::asio::use_future);
  run(pool, pause(20ms));
  sender.send(7);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(receiver.borrow(), 7);
}

TEST(AsyncMutex, ACancelledWaiterNeitherKeepsNorLosesTheLock) {
  boost::asio::thread_pool pool(4);
  AsyncMutex mutex(pool.get_executor());
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  const auto raced = run(pool, [&]() -> boost::asio::awaitable<std::size_t> {
    // Index 1 means the timer won and the pending lock was cancelled.
    auto result = co_await (mutex.lock() || pause(10ms));
    co_return result.index();
  }());
  EXPECT_EQ(raced, 1U);
  std::promise<void> release;
  auto next = boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<bool> {
        auto guard = co_await mutex.lock();
        // The guard is held while a pool thread blocks here, so the lock stays taken until release
        // is set.
        release.get_future().wait();
        co_return true;
      },
      boost::asio::use_future);
  run(pool, pause(20ms));
  holder->unlock();
  run(pool, pause(20ms));
  // The lock passed to next, not to the cancelled waiter, and was not left free.
  EXPECT_FALSE(mutex.try_lock().has_value()) << "the next waiter got the lock";
  release.set_value();
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(TaskHandle, JoinReportsHowTheTaskEnded) {
  boost::asio::thread_pool pool(2);
  TaskHandle fine(pool.get_executor(), []() -> boost::asio::awaitable<void> { co_return; }());
  // join returns an empty exception pointer when the task ends normally.
  EXPECT_EQ(run(pool, fine.join()), nullptr);

  TaskHandle failing(pool.get_executor(), []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }());
  // describe gives the message of the exception the task threw.
  EXPECT_EQ(describe(run(pool, failing.join())), "broken");

  TaskHandle sleeping(pool.get_executor(), pause(1h));
  run(pool, pause(20ms));
  sleeping.cancel();
  // A cancelled task's join returns a non-empty exception pointer.
  EXPECT_NE(run(pool, sleeping.join()), nullptr);
}

using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;

boost::asio::awaitable<void> note_strand(AnyStrand parent, std::shared_ptr<bool> inside_parent) {
  // Up to its first suspension a spawned task may run inline, within its spawner's turn.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  *inside_parent = parent.running_in_this_thread();
  co_return;
}

// Whether a task spawned from a task's own strand (beneath it, if asked) runs inside that strand.
boost::asio::awaitable<bool> child_runs_in_parents_strand(bool beneath_strand) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Dereferenced at once, so the calling task must run on a strand of any_io_executor.
  const auto parent = *executor.target<AnyStrand>();
  auto inside = std::make_shared<bool>(false);
  // unstranded gives the executor beneath the strand, so with true the child runs on the pool
  // outside the parent's strand.
  TaskHandle child(beneath_strand ? unstranded(executor) : executor, note_strand(parent, inside));
  (void)co_await child.join();
  co_return *inside;
}

TEST(TaskHandle, TasksSpawnedBeneathATasksStrandDoNotTakeTurnsOnIt) {
  boost::asio::thread_pool pool(2);
  TaskHandle beneath(pool.get_executor(), [](boost::asio::thread_pool* p) -> boost::asio::awaitable<void> {
    // The executor beneath the task's strand is the pool's own, so TaskHandle runs its task on a
    // strand over the given executor.
    EXPECT_TRUE(unstranded(co_await boost::asio::this_coro::executor) ==
                boost::asio::any_io_executor(p->get_executor()));
    EXPECT_FALSE(co_await child_runs_in_parents_strand(true));
  }(&pool));
  EXPECT_EQ(run(pool, beneath.join()), nullptr);
  TaskHandle on_strand(pool.get_executor(), []() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await child_runs_in_parents_strand(false)) << "spawned on the strand, the child takes turns on it";
  }());
  EXPECT_EQ(run(pool, on_strand.join()), nullptr);
  // An executor without a strand stays as it is.
  EXPECT_TRUE(unstranded(pool.get_executor()) == boost::asio::any_io_executor(pool.get_executor()));
}

boost::asio::awaitable<void> keep_running_on(AnyStrand other, std::shared_ptr<std::atomic<int>> completed) {
  // Loops until cancelled, running short timer work on the other strand and counting each
  // completion.
  for (;;) {
    co_await run_on(other, []() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
    ++*completed;
  }
}

// A cancellation may reach work on another strand just as that work completes: it must end the caller all the
// same, and touch nothing the completion has already freed (the sanitizer builds catch that).
TEST(RunOn, ACancellationRacingTheWorksCompletionEndsTheCallerSafely) {
  boost::asio::thread_pool pool(4);
  const AnyStrand other = boost::asio::make_strand(boost::asio::any_io_executor(pool.get_executor()));
  for (int round = 0; round < 300; ++round) {
    auto completed = std::make_shared<std::atomic<int>>(0);
    TaskHandle task(pool.get_executor(), keep_running_on(other, completed));
    while (*completed < 1 + round % 7) std::this_thread::yield();
    task.cancel();
    // A non-empty result shows the cancellation ended the task even when it met a completing
    // run_on.
    ASSERT_NE(run(pool, task.join()), nullptr) << "round " << round;
  }
  // Without a cancellation slot to forward, the result comes back as it is.
  EXPECT_EQ(run(pool, run_on(other, []() -> boost::asio::awaitable<std::string> { co_return "done"; }())), "done");
}

}  // namespace
}  // namespace velmora::async
