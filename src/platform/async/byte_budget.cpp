#include "platform/async/byte_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/async/watch.hpp"

namespace velmora::async {

namespace detail {

struct ByteBudgetState {
  ByteBudgetState(std::size_t budget, std::size_t small)
      : limit(budget), small_count(small), changes(make_watch<std::uint64_t>(0).first) {}

  const std::size_t limit;
  const std::size_t small_count;
  std::mutex mutex;
  std::size_t held = 0;
  std::size_t most_held = 0;
  std::uint64_t next_place = 0;
  std::deque<std::uint64_t> queue;  // the places of the waiters, oldest first
  // Sent to whenever a waiter may be able to go on; every waiter then looks again. Waiters are few (one per
  // forwarded request at most), so waking them all costs less than keeping one wake-up each.
  WatchSender<std::uint64_t> changes;

  bool fits(std::size_t bytes) const { return held == 0 || (held <= limit && bytes <= limit - held); }
  void take(std::size_t bytes) {
    held += bytes;
    most_held = std::max(most_held, held);
  }
  // Call without `mutex` held.
  void wake() { changes.send(0); }
};

}  // namespace detail

namespace {

// A waiter's place in the queue; leaving it unserved (a cancelled wait) lets the next waiter go first.
class Place {
 public:
  Place(detail::ByteBudgetState& state, bool small) : state_(state), small_(small) {
    std::lock_guard lock(state_.mutex);
    id_ = state_.next_place++;
    state_.queue.push_back(id_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    {
      std::lock_guard lock(state_.mutex);
      const auto it = std::find(state_.queue.begin(), state_.queue.end(), id_);
      if (it == state_.queue.end()) return;  // served
      const bool first = it == state_.queue.begin();
      state_.queue.erase(it);
      if (!first || state_.queue.empty()) return;
    }
    state_.wake();
  }

  // Takes `bytes` when they fit and this place has its turn: a large count when it is first in the queue, a
  // small one at any time. Then the place is left, and `others` says whether waiters remain.
  bool take(std::size_t bytes, bool& others) {
    std::lock_guard lock(state_.mutex);
    const bool turn = small_ || state_.queue.front() == id_;
    if (!turn || !state_.fits(bytes)) return false;
    state_.queue.erase(std::find(state_.queue.begin(), state_.queue.end(), id_));
    state_.take(bytes);
    others = !state_.queue.empty();
    return true;
  }

 private:
  detail::ByteBudgetState& state_;
  std::uint64_t id_ = 0;
  bool small_ = false;
};

}  // namespace

ByteBudget::ByteBudget(std::size_t limit, std::size_t small_count)
    : state_(std::make_shared<detail::ByteBudgetState>(limit, small_count)) {}

boost::asio::awaitable<ByteBudget::Reservation> ByteBudget::acquire(std::size_t bytes) const {
  auto state = state_;
  const bool small = bytes <= state->small_count;
  bool taken = false;
  {
    std::lock_guard lock(state->mutex);
    const bool turn = small || state->queue.empty();
    if (turn && state->fits(bytes)) {
      state->take(bytes);
      taken = true;
    }
  }
  if (taken) co_return Reservation(std::move(state), bytes);

  // Subscribed before the first look, so that a release between a look and the wait is not missed.
  auto changes = state->changes.subscribe();
  Place place(*state, small);
  for (;;) {
    bool others = false;
    if (place.take(bytes, others)) {
      // The next waiter may fit beside this one.
      if (others) state->wake();
      co_return Reservation(std::move(state), bytes);
    }
    co_await changes.changed();
  }
}

ByteBudget::Reservation ByteBudget::take_now(std::size_t bytes) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->take(bytes);
  }
  return Reservation(state_, bytes);
}

std::size_t ByteBudget::limit() const { return state_->limit; }

std::size_t ByteBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t ByteBudget::most_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_held;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

ByteBudget::Reservation::Reservation(std::shared_ptr<detail::ByteBudgetState> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

ByteBudget::Reservation::Reservation(Reservation&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Reservation::try_grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    const std::size_t others = state_->held - bytes_;
    if (others != 0 && (others > state_->limit || bytes > state_->limit - others)) return false;
    state_->take(bytes - bytes_);
  }
  bytes_ = bytes;
  return true;
}

void ByteBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!state_ || bytes >= bytes_) return;
  bool waiters = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->held -= bytes_ - bytes;
    waiters = !state_->queue.empty();
  }
  bytes_ = bytes;
  if (waiters) state_->wake();
}

}  // namespace velmora::async
