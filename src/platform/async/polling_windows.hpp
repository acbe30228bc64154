#pragma once
// The schedule of a loop that looks for work in fixed windows, for the loops that sleep instead while nothing can
// arrive. Once something does, such a loop takes the schedule up in the window it was woken in and goes on as the
// looking loop would have stood there. The arithmetic is kept apart from any clock, so that a test can run both
// loops on made-up times and compare what they do.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace velmora::async {

// Windows of one length, back to back from `start`: window i is [start + i * length, start + (i + 1) * length).
class PollingWindows {
 public:
  using Clock = std::chrono::steady_clock;

  PollingWindows(Clock::time_point start, Clock::duration length) : start_(start), length_(length) {}

  // The window `moment` falls in; a moment before the start falls in the first.
  std::size_t index_at(Clock::time_point moment) const {
    return moment <= start_ ? 0 : static_cast<std::size_t>((moment - start_) / length_);
  }
  Clock::time_point start_of(std::size_t index) const { return start_ + length_ * static_cast<Clock::rep>(index); }
  Clock::time_point end_of(std::size_t index) const { return start_of(index + 1); }
  // The window among the first `count` that a wake-up at `moment` takes the schedule up in: a wake-up that comes
  // at the very end of the last window still takes it up there.
  std::size_t resume_index(Clock::time_point moment, std::size_t count) const {
    return std::min(index_at(moment), count - 1);
  }
  // The start of the first window that begins after `moment`: the next look of the looking loop.
  Clock::time_point next_start_after(Clock::time_point moment) const {
    return moment < start_ ? start_ : end_of(index_at(moment));
  }

 private:
  Clock::time_point start_;
  Clock::duration length_;
};

}  // namespace velmora::async
