/*
 * Closes a TcpStream once its progress stalls. The watch and its timer handlers share a State
 * through shared_ptr, so a handler still queued after the watch is destroyed finds valid memory
 * and an inactive state. Each wake-up arms the timer again for the newest due time, or marks the
 * watch fired and closes the stream. The destructor clears active and cancels the timer.
 */
#include "platform/net/stall_watch.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velmora::net {

struct StallWatch::State {
  State(TcpStream& watched, Clock::duration limit, Direction towards)
      : stream(&watched), bound(limit), direction(towards), since(Clock::now()), timer(watched.get_executor()) {}
  TcpStream* stream;
  Clock::duration bound;
  Direction direction;
  Clock::time_point since;
  boost::asio::steady_timer timer;
  bool active = true;
  bool fired = false;

  Clock::time_point last_progress() const {
    const auto& policy = stream->rate_policy();
    const auto last = direction == Direction::write ? policy.last_write() : policy.last_transfer();
    // since keeps earlier progress from counting. For example, a last write 10 s before
    // construction with a 5 s bound falls due 5 s after construction, not at once.
    return std::max(since, last);
  }
};

namespace {

void wait_until_due(const std::shared_ptr<StallWatch::State>& state);

void check(const std::shared_ptr<StallWatch::State>& state) {
  // A wake-up that was already queued when the watch ended finds it inactive.
  if (!state->active) return;
  if (Clock::now() - state->last_progress() >= state->bound) {
    state->fired = true;
    state->active = false;
    state->stream->close();
    return;
  }
  wait_until_due(state);
}

void wait_until_due(const std::shared_ptr<StallWatch::State>& state) {
  state->timer.expires_at(state->last_progress() + state->bound);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    // An error, such as the cancellation from the destructor, ends the chain without a check.
    if (ec) return;
    check(state);
  });
}

}  // namespace

StallWatch::StallWatch(TcpStream& stream, Clock::duration bound, Direction direction)
    : state_(std::make_shared<State>(stream, bound, direction)) {
  wait_until_due(state_);
}

StallWatch::~StallWatch() {
  state_->active = false;
  state_->timer.cancel();
}

bool StallWatch::fired() const { return state_->fired; }

}  // namespace velmora::net
