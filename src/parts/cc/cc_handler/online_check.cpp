/*
 * Every 4 s, authenticates to decide the connection mode. A failure sets the mode to autonomous,
 * and a success sets it to online. `on_online` is called only on a move from autonomous to online.
 * Each pass runs under contained, so a throwing pass is reported and the next tick tries again.
 */
#include <chrono>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_handler/log_target.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/timer.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cc_global::ConnectionMode;

using detail::log_target;

constexpr auto ONLINE_CHECK_PERIOD = 4s;

asio::awaitable<void> online_check_pass(
    const cc_global::SharedConnectionMode& mode,
    const std::function<asio::awaitable<std::optional<ApiSocketCreds>>()>& authenticate,
    const std::function<void()>& on_online) {
  const auto creds = co_await authenticate();
  if (!creds) {
    // The failure path reads and writes under one lock, and it logs only when the mode really
    // changes from online.
    auto current = co_await mode.lock();
    if (*current == ConnectionMode::Online) log_target.info("Transitioning from online mode to autonomous mode.");
    *current = ConnectionMode::Autonomous;
    co_return;
  }
  // The success path reads and sets separately. `on_online` therefore runs while the mode still
  // reads autonomous.
  const auto previous = co_await mode.get();
  if (previous == ConnectionMode::Autonomous) {
    log_target.info("Transitioning from autonomous mode to online mode.");
    // An empty callback is skipped.
    if (on_online) on_online();
  }
  co_await mode.set(ConnectionMode::Online);
}

}  // namespace

asio::awaitable<void> periodically_check_online_state(
    cc_global::SharedConnectionMode mode, std::function<asio::awaitable<std::optional<ApiSocketCreds>>()> authenticate,
    std::function<void()> on_online) {
  async::Interval interval(ONLINE_CHECK_PERIOD);
  for (;;) {
    co_await interval.tick();
    co_await async::contained(ONLINE_CHECK_TASK, online_check_pass(mode, authenticate, on_online));
  }
}

}  // namespace velmora::parts::cc::cc_handler
