// The loops that sleep while nothing can arrive, run on made-up times beside plain loops that look in every
// window: both must read the same events at the same moments and act on a change at the same tick.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/polling_windows.hpp"
#include "platform/async/signal.hpp"
#include "support/run_async.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A fake clock's moments, in milliseconds after an arbitrary origin.
Clock::time_point at(int ms) { return Clock::time_point{} + 24h + milliseconds(ms); }

struct Arrival {
  std::size_t channel;
  int at_ms;
};

struct Read {
  std::size_t channel;
  Clock::time_point at;
  bool operator==(const Read&) const = default;
};

std::string describe(const std::vector<Read>& reads) {
  std::string text;
  for (const auto& read : reads) {
    text += "channel " + std::to_string(read.channel) + " at " +
            std::to_string(std::chrono::duration_cast<milliseconds>(read.at - at(0)).count()) + " ms; ";
  }
  return text.empty() ? "nothing" : text;
}

std::optional<Clock::time_point> first_arrival_on(std::size_t channel, const std::vector<Arrival>& arrivals) {
  std::optional<Clock::time_point> first;
  for (const auto& arrival : arrivals) {
    if (arrival.channel == channel && (!first || at(arrival.at_ms) < *first)) first = at(arrival.at_ms);
  }
  return first;
}

// The channels from `channel` on, each read for at most one event, waiting until `until` for the first and one
// window from where the last read ended for each of the others.
std::vector<Read> read_one_by_one(std::size_t channel, Clock::time_point now, Clock::time_point until,
                                  std::size_t count, Clock::duration window, const std::vector<Arrival>& arrivals) {
  std::vector<Read> reads;
  for (; channel < count; ++channel) {
    const auto arrival = first_arrival_on(channel, arrivals);
    if (arrival && *arrival < until) {
      now = std::max(now, *arrival);
      reads.push_back({channel, now});
    } else {
      now = until;
    }
    until = now + window;
  }
  return reads;
}

// The looking pass: every channel in turn, from the pass's start.
std::vector<Read> looking_pass(Clock::time_point start, std::size_t count, Clock::duration window,
                               const std::vector<Arrival>& arrivals) {
  return read_one_by_one(0, start, start + window, count, window, arrivals);
}

// The sleeping pass of a quiet start: asleep until the first arrival, then on in the window it came in.
std::vector<Read> sleeping_pass(Clock::time_point start, std::size_t count, Clock::duration window,
                                const std::vector<Arrival>& arrivals) {
  const PollingWindows windows(start, window);
  std::optional<Clock::time_point> first;
  for (const auto& arrival : arrivals) first = std::min(first.value_or(Clock::time_point::max()), at(arrival.at_ms));
  // The wait's deadline is the end of the last window: a later arrival is the next pass's.
  if (!first || *first >= windows.end_of(count - 1)) return {};
  const auto resumed = windows.resume_index(*first, count);
  return read_one_by_one(resumed, *first, windows.end_of(resumed), count, window, arrivals);
}

TEST(PollingWindows, AnInboundPassThatSleptReadsWhatOneThatLookedReads) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::vector<Arrival> arrivals;
  };
  const std::vector<Case> cases = {
      {"nothing arrives", 3, {}},
      {"the first channel's event in its own window", 3, {{0, 10}}},
      {"a later channel's event in the first window", 3, {{2, 10}}},
      {"an earlier channel's event in a later window", 3, {{0, 130}}},
      {"an event at the very start of a window", 3, {{1, 50}}},
      {"an event at the very end of the last window", 3, {{2, 150}}},
      {"an event just inside the last window", 3, {{2, 149}}},
      {"an event after the pass", 3, {{1, 400}}},
      {"one channel", 1, {{0, 49}}},
      {"a second event after the first moved the windows", 3, {{1, 60}, {2, 105}}},
      {"events on every channel", 4, {{3, 20}, {2, 21}, {1, 22}, {0, 23}}},
      {"an event on a channel whose window passed, and one still to come", 4, {{0, 120}, {3, 190}}},
      {"two events on one channel", 3, {{1, 70}, {1, 80}}},
  };
  const auto window = 50ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto looked = looking_pass(at(0), c.channels, window, c.arrivals);
    const auto slept = sleeping_pass(at(0), c.channels, window, c.arrivals);
    EXPECT_EQ(slept, looked) << "slept: " << describe(slept) << "\nlooked: " << describe(looked);
  }
}

TEST(PollingWindows, AReceivePassThatSleptReadsWhenOneThatLookedReads) {
  // The pass pauses, then waits a little for the link's next event; the sleeping pass is one window of both.
  const auto pause = 100ms;
  const auto read_wait = 50ms;
  for (const int arrival_ms : {0, 1, 99, 100, 101, 149, 150, 151, 1000}) {
    SCOPED_TRACE("an event at " + std::to_string(arrival_ms) + " ms");
    const auto arrival = at(arrival_ms);
    std::optional<Clock::time_point> looked;
    if (arrival < at(0) + pause + read_wait) looked = std::max(arrival, at(0) + pause);

    const PollingWindows pass(at(0), pause + read_wait);
    std::optional<Clock::time_point> slept;
    // Woken before the window's end, it pauses out the rest of the pause and reads until the window's end.
    if (arrival < pass.end_of(0)) slept = std::max(arrival, pass.start_of(0) + pause);
    EXPECT_EQ(slept, looked);
  }
}

TEST(PollingWindows, ALoopThatSleptActsOnAChangeAtTheTickOneThatLookedActsOn) {
  // A loop with a tick every `period`: the looking loop looks at each tick and acts at the first tick after a
  // change (a change at a tick comes just after that tick's look); the sleeping loop found nothing at the last
  // tick before the change, slept, and was woken by it.
  const auto period = 5ms;
  for (const int change_ms : {0, 1, 4, 5, 6, 9, 10, 11, 1234, 1235}) {
    SCOPED_TRACE("a change at " + std::to_string(change_ms) + " ms");
    const auto change = at(change_ms);
    auto looked = at(0);
    while (looked <= change) looked += period;

    auto last_look = at(0);
    while (last_look + period <= change) last_look += period;
    const auto slept = PollingWindows(last_look + period, period).next_start_after(change);
    EXPECT_EQ(slept, looked);
  }
}

TEST(PollingWindows, WindowsAreHalfOpenAndAMomentBeforeTheStartIsInTheFirst) {
  const PollingWindows windows(at(100), 10ms);
  struct Case {
    int moment_ms;
    std::size_t index;
    int next_start_ms;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 100}, {99, 0, 100}, {100, 0, 110}, {109, 0, 110}, {110, 1, 120},
                                         {155, 5, 160}}) {
    SCOPED_TRACE("at " + std::to_string(c.moment_ms) + " ms");
    EXPECT_EQ(windows.index_at(at(c.moment_ms)), c.index);
    EXPECT_EQ(windows.next_start_after(at(c.moment_ms)), at(c.next_start_ms));
  }
  EXPECT_EQ(windows.start_of(3), at(130));
  EXPECT_EQ(windows.end_of(3), at(140));
  EXPECT_EQ(windows.resume_index(at(100), 3), 0u);
  EXPECT_EQ(windows.resume_index(at(130), 3), 2u);
  EXPECT_EQ(windows.resume_index(at(500), 3), 2u);
}

TEST(PollingWindows, ASignalsWaitThroughWindowsNamesTheWindowOfItsNotificationOrTheirCount) {
  boost::asio::thread_pool pool(1);
  const Signal signal(pool.get_executor());
  // Hour-long windows keep the answers apart from how long the test takes.
  const auto now = Clock::now();
  const PollingWindows past(now - 3h, 1h);
  EXPECT_EQ(testing::run_on(pool, signal.wait_through(past, 2)), 2u) << "the windows ended unnotified";

  signal.notify();
  const PollingWindows current(now - 90min, 1h);
  EXPECT_EQ(testing::run_on(pool, signal.wait_through(current, 3)), 1u) << "a kept notification wakes at once";
  EXPECT_FALSE(signal.consume()) << "the wait took the notification";
}

}  // namespace
}  // namespace velmora::async
