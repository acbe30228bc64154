/*
 * Shared scaffolding for the channel-manager tests. ScriptedProvider stands in for the grants API,
 * fast_timings shortens the periods, and ChannelTest owns a broker double, a temporary programs
 * directory, a worker pool, the program-logs flag and a manager built on first use. Its helpers
 * run coroutines on the pool and block for their results. A test sets the provider's answer, calls
 * update() to make the manager act on the grants, can start the keep-alive and inbound loops with
 * start_loops, then checks channel_names, the broker state and the positions files. The destructor
 * cancels and joins the loops before dropping the manager and stopping the pool.
 */
#pragma once
// What the channel-manager tests share: a scripted grants provider, a broker double over TLS, a programs
// directory of their own and a run time that the loops live on.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/program_log_hooks.hpp"
#include "parts/constants.hpp"
#include "platform/async/task.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/broker_double.hpp"
#include "support/captured_stderr.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::channel_manager::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every call with the answer last stored. It starts with an empty list, and nullopt stands
// for a failed call.
class ScriptedProvider final : public ChannelApiProvider {
 public:
  void answer(std::optional<std::vector<ChannelGrant>> grants) {
    std::lock_guard lock(mutex_);
    grants_ = std::move(grants);
  }
  // calls_ is atomic, so it can be read without taking the mutex.
  int calls() const { return calls_; }
  asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
    // The count rises before the lock is taken, so every call is counted.
    ++calls_;
    std::lock_guard lock(mutex_);
    // A copy of the stored answer is returned, so a later answer() does not change what an earlier
    // call got.
    co_return grants_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::vector<ChannelGrant>> grants_ = std::vector<ChannelGrant>{};
  std::atomic<int> calls_{0};
};

// Periods short enough for tests; the order of events within a cycle is the real one.
inline ChannelTimings fast_timings() {
  ChannelTimings timings;
  // The refresh period is 200 ms, the keep-alive pause 300 ms, the late-channel pause 100 ms and
  // the open timeout 2 s.
  timings.refresh_period = 200ms;
  timings.keep_alive_pause = 300ms;
  timings.late_channel_pause = 100ms;
  timings.open_timeout = 2s;
  return timings;
}

class ChannelTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  // programs_ can use temp_ here because temp_ is declared before it, and members are initialised
  // in declaration order.
  explicit ChannelTest(ChannelTimings timings = fast_timings())
      : programs_(temp_.path() / "programs"), timings_(timings) {
    // Logging at debug level lets tests find debug lines in captured output.
    logging::set_up(logging::Level::debug);
  }
  ~ChannelTest() override {
    // All loops are cancelled before any is joined, so none waits on another still running. The
    // joins run on the pool.
    for (auto& loop : loops_) loop.cancel();
    for (auto& loop : loops_) testing::run_on(pool_, loop.join());
    loops_.clear();
    // The manager is dropped only after its loops end, and the pool is stopped and joined before
    // the members it serves are destroyed.
    handle_.reset();
    pool_.stop();
    pool_.join();
  }

  ChannelGrant grant(const std::string& program, const std::string& type = std::string(PROGRAM_LOG_CHANNEL_TYPE)) {
    // grant("a") gives the broker URL ending
    // "/ws/v2/producer/persistent/corvane/logs/program-log-channel-a?token=t-a", the channel name
    // made by program_log_channel_name, and channel type {type, "a"}.
    return ChannelGrant{broker_.base() + path_for(program), program_log_channel_name(program), {type, program}};
  }
  static std::string path_for(const std::string& program) {
    return "/ws/v2/producer/persistent/corvane/logs/program-log-channel-" + program + "?token=t-" + program;
  }

  SharedChannelManager& handle() {
    // The manager is built on first use, so a test can change timings_ or the provider first.
    if (!handle_)
      handle_.emplace(pool_.get_executor(), ChannelManager(pool_.get_executor(), provider_, hooks_, timings_));
    return *handle_;
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    // Every helper call gets up to 60 s before run_on gives up.
    return testing::run_on(pool_, std::move(work), 60s);
  }
  ChannelManager::Outcome update() {
    return run([](SharedChannelManager handle, SharedProgramLogsCurrent flag) -> asio::awaitable<ChannelManager::Outcome> {
      // The manager lock is held for the whole update, and the shared flag is passed in.
      auto manager = co_await handle.lock();
      co_return co_await manager->update_managed_channels(flag);
    }(handle(), flag_));
  }
  std::vector<std::string> channel_names() {
    return run([](SharedChannelManager handle) -> asio::awaitable<std::vector<std::string>> {
      auto manager = co_await handle.lock();
      auto map = co_await manager->channels().lock();
      std::vector<std::string> names;
      // The names are the keys of the manager's channel map, in the map's order.
      for (const auto& entry : *map) names.push_back(entry.first);
      co_return names;
    }(handle()));
  }
  bool flag() { return run(flag_.get()); }
  void set_flag(bool value) { run(flag_.set(value)); }

  // Runs the keep-alive and inbound loops until the test ends.
  void start_loops() {
    // The loops get the manager's channel map and work on it directly, without the manager lock.
    const auto channels = run([](SharedChannelManager handle) -> asio::awaitable<SharedChannelMap> {
      co_return (co_await handle.lock())->channels();
    }(handle()));
    loops_.emplace_back(pool_.get_executor(), ChannelManager::handle_keep_alives(channels, hooks_, timings_));
    loops_.emplace_back(pool_.get_executor(),
                        ChannelManager::handle_message_processing(channels, hooks_, timings_));
  }

  std::filesystem::path positions_file(const std::string& program) const {
    return programs_ / "log_positions" / (program + ".json");
  }
  std::string positions(const std::string& program) const {
    // An empty string stands for a program with no positions file yet.
    return std::filesystem::exists(positions_file(program)) ? testing::read_file(positions_file(program)) : "";
  }

  // Waits for the broker's connection with this request target to be open; its id, or 0.
  int open_connection(const std::string& target) {
    // This blocks until the broker reports an open connection with exactly this target, such as
    // one made from path_for.
    const auto state = broker_.wait_for([&](const testing::BrokerState& s) {
      for (const auto& c : s)
        if (c.target == target && c.open) return true;
      return false;
    });
    // An empty state means the wait ended without a match.
    if (!state) return 0;
    for (const auto& c : *state)
      if (c.target == target && c.open) return c.id;
    return 0;
  }

  testing::TempDir temp_;
  std::filesystem::path programs_;
  // The surroundings point at the temporary directory for the whole test.
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  ChannelTimings timings_;
  testing::BrokerDouble broker_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  testing::BlockingWorkPool pool_{4};
  // Program logs start out current (true) unless a test sets the flag.
  SharedProgramLogsCurrent flag_{pool_.get_executor(), true};
  // The agent's own log positions and frames, as the manager is built at start-up.
  std::shared_ptr<ProgramLogHooks> hooks_ = parts::cc::program_log_hooks();
  std::optional<SharedChannelManager> handle_;
  std::vector<async::TaskHandle> loops_;
};

// Log lines whose message contains `text`.
inline std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  // Counts matching lines, not occurrences, so a line with the text twice counts once.
  std::size_t n = 0;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

inline std::size_t count_containing(const std::string& text_so_far, const std::string& text) {
  std::size_t n = 0;
  // Counts non-overlapping occurrences in one text: "aaaa" holds "aa" twice.
  for (auto at = text_so_far.find(text); at != std::string::npos; at = text_so_far.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace velmora::channel_manager::test
