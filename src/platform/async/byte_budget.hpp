#pragma once
// A budget of bytes shared by tasks that hold large buffers. acquire() waits, without blocking a thread, until
// its count fits beside what is held already; the Reservation it returns gives the bytes back when dropped, and
// can grow, without waiting, while the budget has room.
//
// Waiters are served in arrival order, so a large count is not passed over for ever by small ones, and a count
// larger than the whole budget is served once nothing at all is held. A budget may name a small count instead:
// a count no larger is served as soon as it fits, without waiting behind larger ones, so that small buffers are
// not held up for as long as a large one waits (a steady flow of them can then hold a large count back).
// A task that never waits for more while it holds a reservation (acquire once, then only grow without waiting
// or shrink) therefore cannot take part in a deadlock. Thread-safe; a waiting acquire() can be cancelled and
// then takes nothing. Copies of a ByteBudget share one budget.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace velmora::async {

namespace detail {
struct ByteBudgetState;
}  // namespace detail

class ByteBudget {
 public:
  // Bytes taken from one budget; the budget outlives it. Move-only.
  class Reservation {
   public:
    Reservation() = default;  // holds nothing
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::size_t bytes() const { return bytes_; }
    // Gives back everything above `bytes`; holding no more than that already, it does nothing.
    void shrink_to(std::size_t bytes);
    void release() { shrink_to(0); }
    // Grows to `bytes` when the growth fits in what the budget has free at this moment, or when nothing else is
    // held; never waits. False, and unchanged, when it does not fit. A reservation that holds nothing and was
    // never taken from a budget cannot grow.
    bool try_grow_to(std::size_t bytes);

   private:
    friend class ByteBudget;
    Reservation(std::shared_ptr<detail::ByteBudgetState> state, std::size_t bytes);
    std::shared_ptr<detail::ByteBudgetState> state_;
    std::size_t bytes_ = 0;
  };

  // A count of at most `small_count` bytes does not wait its turn; with 0 every count does.
  explicit ByteBudget(std::size_t limit, std::size_t small_count = 0);

  // Waits for its turn and for `bytes` to fit (or for nothing to be held), then takes them.
  boost::asio::awaitable<Reservation> acquire(std::size_t bytes) const;
  // Takes `bytes` at once, beyond the limit if need be: for the few bytes that must never wait (an answer of a
  // few hundred bytes), and, with 0, for a reservation that grows from nothing.
  Reservation take_now(std::size_t bytes) const;

  std::size_t limit() const;
  // What is held at this moment, and the most that was ever held at once.
  std::size_t held() const;
  std::size_t most_held() const;
  // How many acquire() calls are waiting at this moment.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::ByteBudgetState> state_;
};

}  // namespace velmora::async
