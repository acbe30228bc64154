#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_handler/log_target.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cc_global::ConnectionMode;

using detail::log_target;

constexpr auto SUPERVISOR_PERIOD = 5ms;
// A program logs task that ended by itself (the cloud or the Engine briefly away) is replaced after a pause that
// starts at the first value and doubles with each further such end up to the cap; it starts at the first value
// again once a task has run until the supervisor stopped it.
constexpr std::chrono::seconds RESTART_PAUSE_FIRST{1};
constexpr std::chrono::seconds RESTART_PAUSE_CAP{60};

// Marks the task's end, however it ends, and wakes the supervisor to replace it.
class TaskEndMark {
 public:
  TaskEndMark(std::shared_ptr<std::atomic<bool>> ended, async::Signal wake)
      : ended_(std::move(ended)), wake_(std::move(wake)) {}
  TaskEndMark(const TaskEndMark&) = delete;
  TaskEndMark& operator=(const TaskEndMark&) = delete;
  ~TaskEndMark() {
    ended_->store(true);
    wake_.notify();
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  async::Signal wake_;
};

// The task owns a copy of its callable: a coroutine made by a lambda refers to the lambda's captures, which must
// outlive it even when the supervisor that started it is gone.
asio::awaitable<void> run_program_logs_task(ProgramLogsTask task, channel_manager::SharedChannelManager channel_manager,
                                            async::WatchReceiver<bool> stop, std::shared_ptr<std::atomic<bool>> ended,
                                            async::Signal wake) {
  const TaskEndMark mark(std::move(ended), std::move(wake));
  co_await task(std::move(channel_manager), std::move(stop));
}

// What a pass found: something done (look again at the next tick), or nothing until the mode or the flag changes
// or, if given, until `wake_at`.
struct PassOutcome {
  bool busy = true;
  std::optional<std::chrono::steady_clock::time_point> wake_at;
};

}  // namespace

asio::awaitable<void> send_program_logs(channel_manager::SharedChannelManager channel_manager,
                                        cc_global::SharedConnectionMode mode,
                                        cc_global::SharedProgramLogsCurrent program_logs_current,
                                        ProgramLogsTask task) {
  struct Held {
    async::TaskHandle handle;
    async::WatchSender<bool> stop;
    std::shared_ptr<std::atomic<bool>> ended;  // set once the task has ended, by itself or stopped
  };
  std::optional<Held> held;
  std::chrono::steady_clock::duration restart_pause = RESTART_PAUSE_FIRST;
  // When the held task, which ended by itself, is replaced.
  std::optional<std::chrono::steady_clock::time_point> restart_at;
  const auto executor = co_await asio::this_coro::executor;
  auto stop_task = [&](std::string_view signal_line, std::string_view end_line) -> asio::awaitable<void> {
    Held taken = std::move(*held);
    held.reset();
    restart_at.reset();
    if (taken.stop.receiver_count() > 0) {
      taken.stop.send(true);
      log_target.debug("{}", signal_line);
    }
    const auto failure = co_await taken.handle.join();
    if (failure) {
      log_target.error("Program logs task failed to finish gracefully: {}", async::describe(failure));
    } else {
      log_target.debug("{}", end_line);
    }
  };
  // A pass that finds nothing to do is followed by passes that find nothing either, until the mode or the flag
  // changes or the held task ends: the supervisor sleeps until then and takes the schedule up at its next tick,
  // as though it had looked on every tick in between.
  const auto changed = std::make_shared<async::Signal>(executor);
  const auto mode_watch = mode.watch(changed);
  const auto flag_watch = program_logs_current.watch(changed);
  async::Interval interval(SUPERVISOR_PERIOD);
  auto pass = [&]() -> asio::awaitable<PassOutcome> {
    const auto current_mode = co_await mode.get();
    if (current_mode == ConnectionMode::Autonomous) {
      if (!held) co_return PassOutcome{false, std::nullopt};
      co_await stop_task("Sent shutdown signal to program logs task.", "Program logs task stopped gracefully.");
      co_return PassOutcome{};
    }
    const bool current = co_await program_logs_current.get();
    if (current && held) {
      if (!held->ended->load()) co_return PassOutcome{false, std::nullopt};
      const auto now = std::chrono::steady_clock::now();
      if (!restart_at) {
        restart_at = now + restart_pause;
        log_target.info("The program logs task ended by itself; a new one starts in {} seconds.",
                        std::chrono::duration_cast<std::chrono::seconds>(restart_pause).count());
        restart_pause = std::min<std::chrono::steady_clock::duration>(restart_pause * 2, RESTART_PAUSE_CAP);
      }
      if (now < *restart_at) co_return PassOutcome{false, restart_at};
    }
    if (held) {
      // A task stopped while it still ran has run well: the next one that ends by itself is replaced soon.
      if (!held->ended->load()) restart_pause = RESTART_PAUSE_FIRST;
      co_await stop_task(
          "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
          "programs",
          "Program logs task stopped gracefully and will be restarted.");
    }
    auto [stop, receiver] = async::make_watch(false);
    co_await program_logs_current.set(true);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    held.emplace(Held{async::TaskHandle(executor, run_program_logs_task(task, channel_manager, std::move(receiver),
                                                                        ended, *changed)),
                      std::move(stop), ended});
    co_return PassOutcome{};
  };
  for (;;) {
    co_await interval.tick();
    // A pass that failed found something to do: the next tick looks again.
    const auto outcome = co_await async::contained(SUPERVISOR_TASK, pass());
    if (!outcome || outcome->busy) continue;
    if (outcome->wake_at) {
      co_await changed->wait_until(*outcome->wake_at);
    } else {
      co_await changed->wait();
    }
    interval.skip_missed();
  }
}

}  // namespace velmora::parts::cc::cc_handler
