#pragma once
// A budget of bytes shared by tasks that hold large buffers. acquire() waits, without blocking a thread, until
// its count fits beside what is held already; the Reservation it returns gives the bytes back when dropped.
//
// Waiters are served in arrival order, so a large count is not passed over for ever by small ones, and a count
// larger than the whole budget is served once nothing at all is held. A task that never waits for more while it
// holds a reservation (acquire once, then only shrink) therefore cannot take part in a deadlock. Thread-safe;
// a waiting acquire() can be cancelled and then takes nothing. Copies of a ByteBudget share one budget.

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

   private:
    friend class ByteBudget;
    Reservation(std::shared_ptr<detail::ByteBudgetState> state, std::size_t bytes);
    std::shared_ptr<detail::ByteBudgetState> state_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t limit);

  // Waits for its turn and for `bytes` to fit (or for nothing to be held), then takes them.
  boost::asio::awaitable<Reservation> acquire(std::size_t bytes) const;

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
