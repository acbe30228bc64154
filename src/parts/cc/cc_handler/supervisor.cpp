#include <boost/asio/this_coro.hpp>

#include <chrono>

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

// The task owns a copy of its callable: a coroutine made by a lambda refers to the lambda's captures, which must
// outlive it even when the supervisor that started it is gone.
asio::awaitable<void> run_program_logs_task(ProgramLogsTask task, channel_manager::SharedChannelManager channel_manager,
                                            async::WatchReceiver<bool> stop) {
  co_await task(std::move(channel_manager), std::move(stop));
}

}  // namespace

asio::awaitable<void> send_program_logs(channel_manager::SharedChannelManager channel_manager,
                                        cc_global::SharedConnectionMode mode,
                                        cc_global::SharedProgramLogsCurrent program_logs_current,
                                        ProgramLogsTask task) {
  struct Held {
    async::TaskHandle handle;
    async::WatchSender<bool> stop;
  };
  std::optional<Held> held;
  const auto executor = co_await asio::this_coro::executor;
  auto stop_task = [&](std::string_view signal_line, std::string_view end_line) -> asio::awaitable<void> {
    Held taken = std::move(*held);
    held.reset();
    if (taken.stop.receiver_count() > 0) {
      taken.stop.send(true);
      log_target.debug("{}", signal_line);
    }
    if (const auto failure = co_await taken.handle.join()) {
      log_target.error("Program logs task failed to finish gracefully: {}", async::describe(failure));
    } else {
      log_target.debug("{}", end_line);
    }
  };
  // A pass that finds nothing to do is followed by passes that find nothing either, until the mode or the flag
  // changes: the supervisor sleeps until then and takes the schedule up at its next tick, as though it had looked
  // on every tick in between.
  const auto changed = std::make_shared<async::Signal>(executor);
  const auto mode_watch = mode.watch(changed);
  const auto flag_watch = program_logs_current.watch(changed);
  async::Interval interval(SUPERVISOR_PERIOD);
  // One pass; false when it found nothing to do.
  auto pass = [&]() -> asio::awaitable<bool> {
    if (co_await mode.get() == ConnectionMode::Autonomous) {
      if (!held) co_return false;
      co_await stop_task("Sent shutdown signal to program logs task.", "Program logs task stopped gracefully.");
      co_return true;
    }
    const bool current = co_await program_logs_current.get();
    if (current && held) co_return false;
    if (held) {
      co_await stop_task(
          "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
          "programs",
          "Program logs task stopped gracefully and will be restarted.");
    }
    auto [stop, receiver] = async::make_watch(false);
    co_await program_logs_current.set(true);
    held.emplace(Held{async::TaskHandle(executor, run_program_logs_task(task, channel_manager, std::move(receiver))),
                      std::move(stop)});
    co_return true;
  };
  for (;;) {
    co_await interval.tick();
    // A pass that failed found something to do: the next tick looks again.
    const auto busy = co_await async::contained(SUPERVISOR_TASK, pass());
    if (busy.value_or(true)) continue;
    co_await changed->wait();
    interval.skip_missed();
  }
}

}  // namespace velmora::parts::cc::cc_handler
