/*
 * Every 5 s, calls `report` only while the mode is online and `report` is set. A failing report is
 * contained, and the loop goes on to its next tick.
 */
#include <chrono>

#include "parts/cc/cc_handler.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/timer.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cc_global::ConnectionMode;

constexpr auto STATE_PUSH_PERIOD = 5s;

}  // namespace

asio::awaitable<void> send_program_state_to_cloud(cc_global::SharedConnectionMode mode,
                                                  std::function<asio::awaitable<void>()> report) {
  async::Interval interval(STATE_PUSH_PERIOD);
  // Captures by reference are sound here: the lambda and each coroutine it makes end within this
  // function's frame, which the endless loop never leaves.
  auto pass = [&]() -> asio::awaitable<void> {
    const auto current = co_await mode.get();
    if (current == ConnectionMode::Online && report) co_await report();
  };
  for (;;) {
    co_await interval.tick();
    co_await async::contained(STATE_PUSH_TASK, pass());
  }
}

}  // namespace velmora::parts::cc::cc_handler
