#pragma once
// The TCP stream under every client connection: Beast's stream with its expiry, which also notes when bytes last
// moved in each direction, so that a bound on stalled progress can tell a slow peer from a dead one.
// Internal to the clients of platform/; it brings Beast's stream into the sources that include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>

namespace velmora::net {

using Clock = std::chrono::steady_clock;

// Unlimited like Beast's default policy; it only notes the time of every transfer that moved a byte. Touched only
// by the stream's own operations and whoever runs on the stream's executor (its strand), except last_read, which
// any thread may read: a link's pinger asks it whether a long message is still arriving.
class ProgressPolicy {
 public:
  Clock::time_point last_read() const {
    return Clock::time_point(Clock::duration(last_read_.load(std::memory_order_relaxed)));
  }
  Clock::time_point last_write() const { return last_write_; }
  Clock::time_point last_transfer() const { return std::max(last_read(), last_write_); }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return UNLIMITED; }
  std::size_t available_write_bytes() const noexcept { return UNLIMITED; }
  void transfer_read_bytes(std::size_t bytes) noexcept {
    if (bytes != 0) last_read_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void transfer_write_bytes(std::size_t bytes) noexcept {
    if (bytes != 0) last_write_ = Clock::now();
  }
  void on_timer() noexcept {}

  std::atomic<Clock::rep> last_read_{0};
  Clock::time_point last_write_{};
};

using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, ProgressPolicy>;

}  // namespace velmora::net
