// The program-logs supervisor's start and stop rules, with an injected log-streaming task.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "parts/cc/cc_handler.hpp"
#include "platform/async/task.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts::cc::cc_global::ConnectionMode;

using testing::eventually;

class Supervisor : public ::testing::Test {
 protected:
  void start(parts::cc::cc_handler::ProgramLogsTask task) {
    supervisor_.emplace(pool_.get_executor(),
                        parts::cc::cc_handler::send_program_logs(manager_, mode_, flag_, std::move(task)));
  }
  void TearDown() override {
    // The supervisor and the task it holds end before the fixture's counters go away; the test body's locals are
    // gone by now, so the tasks count in members.
    if (supervisor_) {
      supervisor_->cancel();
      testing::run_on(pool_, supervisor_->join());
    }
    pool_.join();
    pool_.join();
  }
  void set_mode(ConnectionMode m) { testing::run_on(pool_, mode_.set(m)); }
  void clear_flag() { testing::run_on(pool_, flag_.set(false)); }
  bool flag() { return testing::run_on(pool_, flag_.get()); }

  testing::BlockingWorkPool pool_{2};
  parts::cc::cc_global::SharedConnectionMode mode_{pool_.get_executor(), ConnectionMode::Online};
  parts::cc::cc_global::SharedProgramLogsCurrent flag_{pool_.get_executor(), true};
  // The supervisor only hands the manager on; it never asks for grants.
  channel_manager::SharedChannelManager manager_{
      pool_.get_executor(), channel_manager::ChannelManager(pool_.get_executor(), nullptr, nullptr)};
  std::optional<async::TaskHandle> supervisor_;
  std::atomic<int> starts_{0};
  std::atomic<int> stopped_{0};
  std::mutex starts_mutex_;
  std::vector<std::chrono::steady_clock::time_point> start_times_;
};

TEST_F(Supervisor, ATaskThatEndedByItselfIsReplacedAfterAPauseThatGrows) {
  start([this](channel_manager::SharedChannelManager, async::WatchReceiver<bool>) -> asio::awaitable<void> {
    {
      std::lock_guard lock(starts_mutex_);
      start_times_.push_back(std::chrono::steady_clock::now());
    }
    ++starts_;
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return starts_ == 3; }, 20s));
  std::lock_guard lock(starts_mutex_);
  // A pause never ends early: the second task came at least a second after the first, the third two after that.
  EXPECT_GE(start_times_[1] - start_times_[0], 1s);
  EXPECT_GE(start_times_[2] - start_times_[1], 2s);
  EXPECT_TRUE(flag());
}

TEST_F(Supervisor, AClearedFlagReplacesATaskThatEndedByItselfAndARunningTaskIsKept) {
  // After two ends by itself the next task would come two seconds later; the cleared flag starts it.
  start([this](channel_manager::SharedChannelManager, async::WatchReceiver<bool> stop) -> asio::awaitable<void> {
    if (++starts_ < 3) co_return;
    while (!stop.borrow()) {
      if (!co_await stop.changed()) break;
    }
    ++stopped_;
  });
  ASSERT_TRUE(eventually([&] { return starts_ == 2; }, 20s));
  clear_flag();
  ASSERT_TRUE(eventually([&] { return starts_ == 3; }, 20s));
  EXPECT_TRUE(flag());
  // A task that keeps running is never replaced by itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts_, 3);
  EXPECT_EQ(stopped_, 0);
}

TEST_F(Supervisor, StopsTheTaskWhileAutonomousAndStartsOneWhenOnlineAgain) {
  start([this](channel_manager::SharedChannelManager, async::WatchReceiver<bool> stop) -> asio::awaitable<void> {
    ++starts_;
    while (!stop.borrow()) {
      if (!co_await stop.changed()) break;
    }
    ++stopped_;
  });
  ASSERT_TRUE(eventually([&] { return starts_ == 1; }));
  set_mode(ConnectionMode::Autonomous);
  ASSERT_TRUE(eventually([&] { return stopped_ == 1; }));
  clear_flag();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts_, 1) << "nothing starts while autonomous";
  EXPECT_FALSE(flag());
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return starts_ == 2; }));
  EXPECT_TRUE(flag());
  clear_flag();
  ASSERT_TRUE(eventually([&] { return starts_ == 3 && stopped_ == 2; }));
}

}  // namespace
}  // namespace velmora
