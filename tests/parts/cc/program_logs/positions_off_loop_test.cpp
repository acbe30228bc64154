// Which saves of a positions file wait on the disk away from the event loop: a file made or replaced (synced to
// the disk) goes to the file-work thread; a position that keeps the file's length is written on the loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/constants.hpp"
#include "platform/async/blocking.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/run_async.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view UNFROZEN_FILE =
    R"({"last_position":{"p":{"timestamp":"1700000000000000"}},"refresh_tailing":false})";
// 2024-01-01T00:00:00Z less a minute: as many digits as the position above.
constexpr std::string_view MOVED_FILE =
    R"({"last_position":{"p":{"timestamp":"1704067140000000"}},"refresh_tailing":false})";
constexpr std::string_view FROZEN_FILE =
    R"({"last_position":{"p":{"timestamp":"1700000000000000"}},"refresh_tailing":true})";

// The file-work thread kept busy until released, as a card that stalls keeps it.
class StalledFileWork {
 public:
  StalledFileWork() {
    asio::post(async::file_work_executor(), [this] {
      std::unique_lock lock(mutex_);
      busy_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      busy_ = false;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    busy_seen_ = changed_.wait_for(lock, 30s, [this] { return busy_; });
  }
  ~StalledFileWork() { release(); }
  StalledFileWork(const StalledFileWork&) = delete;
  StalledFileWork& operator=(const StalledFileWork&) = delete;

  bool stalled() const { return busy_seen_; }
  void release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool busy_seen_ = false;
  bool released_ = false;
};

// Lets every handler the loop has ready run, and those they post in turn: a unit that can finish on the loop
// alone has finished when this returns.
asio::awaitable<void> let_the_loop_run() {
  const auto loop = co_await asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) co_await asio::post(loop, asio::use_awaitable);
}

class LogPositionsOffTheLoop : public ::testing::Test {
 protected:
  LogPositionsOffTheLoop() : programs_(temp_.path() / "programs") {
    fs::create_directory(programs_);
  }

  fs::path file() const { return programs_ / "log_positions" / "p.json"; }
  std::optional<std::string> content() const {
    if (!fs::exists(file())) return std::nullopt;
    return testing::read_file(file());
  }

  testing::TempDir temp_;
  fs::path programs_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  // One thread, as the agent's event loop: a save that synced on it would hold everything else too.
  testing::BlockingWorkPool loop_{1};
};

TEST_F(LogPositionsOffTheLoop, OnlyASaveThatKeepsTheLengthIsWrittenOnTheLoop) {
  using Unit = std::function<asio::awaitable<void>()>;
  const Unit move_position = [] { return update_log_position("p", "2024-01-01T00:00:00Z"); };
  const Unit freeze = [] {
    return []() -> asio::awaitable<void> {
      (void)co_await modify_log_positions("p", [](LogPositions& record) { record.refresh_tailing = true; });
    }();
  };
  const struct {
    const char* name;
    std::optional<std::string_view> before;
    const Unit& unit;
    std::string_view after;
    bool on_the_loop;
  } cases[] = {
      {"a position of as many digits is written in place", UNFROZEN_FILE, move_position, MOVED_FILE, true},
      {"a freeze changes the length: the file is replaced", UNFROZEN_FILE, freeze, FROZEN_FILE, false},
      {"a first position makes the file", std::nullopt, move_position, MOVED_FILE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs_ / "log_positions");
    if (c.before) temp_.write(file().lexically_relative(temp_.path()), std::string(*c.before));
    StalledFileWork stalled;
    ASSERT_TRUE(stalled.stalled());
    auto unit = asio::co_spawn(loop_, c.unit(), asio::use_future);
    // The loop goes on meanwhile, whatever the unit waits for.
    testing::run_on(loop_, let_the_loop_run());
    const bool done_on_the_loop = unit.wait_for(0s) == std::future_status::ready;
    EXPECT_EQ(done_on_the_loop, c.on_the_loop);
    if (!c.on_the_loop) {
      EXPECT_EQ(content(), c.before) << "the file changed while the file-work thread was held";
    }
    stalled.release();
    ASSERT_EQ(unit.wait_for(30s), std::future_status::ready);
    unit.get();
    EXPECT_EQ(content(), std::optional<std::string>(c.after));
  }
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs
