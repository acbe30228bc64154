#pragma once
// Inside the HTTP server: one accepted connection and the deadline that bounds it. Included only by the
// server's own sources.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"

namespace velmora::http::server_detail {

using Clock = std::chrono::steady_clock;
// A socket made on a strand of its own (its executor is that strand): the connection's work never runs on
// two threads at once.
using Socket = boost::asio::ip::tcp::socket;

// Closes the socket once its deadline passes. The protocol moves the deadline as the connection goes from one
// phase to the next, several times a request; run() goes alongside the protocol (an `||` of the two), on the
// connection's strand. A deadline that moves later leaves the timer as it is (it wakes at the earlier time and
// then waits for the rest), so that a busy connection touches its timer about once per limit, not per request.
class Watchdog {
 public:
  explicit Watchdog(Socket& socket) : socket_(socket), timer_(socket.get_executor()) {
    timer_.expires_at(Clock::time_point::max());
  }

  void expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }
  void expire_after(Clock::duration limit) { expire_at(Clock::now() + limit); }
  void expire_never() { expire_at(Clock::time_point::max()); }

  // Returns once it has closed the socket, or when cancelled.
  boost::asio::awaitable<void> run();

 private:
  Socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// What every connection of one server shares.
struct Shared {
  ServerHandler handler;
  ServerLimits limits;
  // The HTTP/2 streams held, counted for the server; outlives it with its connections.
  std::shared_ptr<std::atomic<std::size_t>> http2_streams;
};

// Calls the handler; an exception becomes a bare 500.
boost::asio::awaitable<ServerResponse> answer(const Shared& shared, ServerRequest request);

// "Sun, 06 Nov 1994 08:49:37 GMT" for now, made at most once a second per thread.
std::string_view http_date();

// Serve the connection until it ends; `received` holds the bytes already read from it.
// The HTTP/2 requests run as tasks of their own, which may outlive the connection: they hold `shared`.
boost::asio::awaitable<void> serve_http1(Socket& socket, Watchdog& watchdog, const Shared& shared,
                                         std::string received);
boost::asio::awaitable<void> serve_http2(Socket& socket, Watchdog& watchdog, std::shared_ptr<const Shared> shared,
                                         std::string received);

}  // namespace velmora::http::server_detail
