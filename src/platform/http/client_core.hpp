#pragma once
// The HTTP client's inside, shared by its sources: a pooled connection, the pool that hands connections out and
// takes them back, and the state of an exchange whose body is still to be read. Nothing outside
// platform/http includes it.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/targets.hpp"
#include "platform/net/connect.hpp"

namespace velmora::http {

namespace detail {

using Clock = std::chrono::steady_clock;

inline constexpr logging::Target client_log{logging::HTTP_CLIENT_TARGET};

// Response heads larger than this are refused; bodies are limited by the request alone.
inline constexpr std::uint32_t RESPONSE_HEAD_LIMIT = 256 * 1024;
// Free room kept in a connection's read buffer while a body comes: Beast reads no more than that room at a time.
inline constexpr std::size_t BODY_READ_ROOM = 64 * 1024;
// Most a connection's read buffer holds: a head, a chunk's size line or the trailer while it comes, and one read
// more. The parser's head limit covers the head alone, so a chunk line or trailer that never ends fails a read
// here instead of growing the buffer.
inline constexpr std::size_t READ_BUFFER_LIMIT = RESPONSE_HEAD_LIMIT + BODY_READ_ROOM;

}  // namespace detail

class Connection {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Every operation on the streams, their time-out handler and their end run on this strand.
  explicit Connection(Strand on) : strand(std::move(on)) {}
  Strand strand;
  std::string origin;
  std::unique_ptr<net::TcpStream> plain;
  std::unique_ptr<net::TlsStream> secure;
  boost::beast::flat_buffer buffer{detail::READ_BUFFER_LIMIT};
  bool reused = false;

  net::TcpStream& lowest() { return plain ? *plain : boost::beast::get_lowest_layer(*secure); }

  void set_deadline(const std::optional<detail::Clock::time_point>& deadline) {
    if (deadline) {
      lowest().expires_at(*deadline);
    } else {
      lowest().expires_never();
    }
  }

  // An idle connection is fit for another request when the peer has neither closed it nor sent anything.
  bool still_open();
};

namespace detail {

// Ends a connection on its strand, where its time-out handler may still be about to run.
struct ConnectionDisposer {
  void operator()(Connection* connection) const noexcept;
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionDisposer>;

using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Calls `f` with the connection's stream, plain or TLS.
template <typename F>
auto with_stream(Connection& connection, F&& f) {
  if (connection.plain) return f(*connection.plain);
  return f(*connection.secure);
}

// The text of a request that a bound broke off: its own time-out once its deadline has passed, the stall bound
// otherwise.
std::string timeout_text(const std::optional<std::chrono::milliseconds>& timeout,
                         const std::optional<Clock::time_point>& deadline, Clock::duration stall_bound,
                         std::string_view url);

// A failure at or after the deadline is the deadline's doing, whichever error the aborted operation reports.
bool is_timeout(const boost::system::error_code& ec, const std::optional<Clock::time_point>& deadline);

}  // namespace detail

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  using Clock = detail::Clock;
  using ConnectionPtr = detail::ConnectionPtr;

  explicit ClientCore(ClientOptions options) : options_(options) {}
  // A request with its redirects followed (client.cpp).
  boost::asio::awaitable<Result<Exchange, Error>> open(Request request);
  // Takes a connection whose body has been read back into the pool (pool.cpp).
  void give_back(ConnectionPtr connection);
  std::size_t idle_count();

 private:
  struct Idle {
    ConnectionPtr connection;
    Clock::time_point since;
  };
  using Closing = std::vector<ConnectionPtr>;

  // One request on one connection, redirects not followed (exchange.cpp).
  boost::asio::awaitable<Result<Exchange, Error>> exchange(const Request& request,
                                                           std::optional<Clock::time_point> deadline);
  // The pool (pool.cpp).
  ConnectionPtr take_idle(const std::string& origin, const boost::asio::any_io_executor& executor);
  // Moves the connections idle for too long out of the pool; the caller closes them after unlocking.
  void take_expired(Clock::time_point now, Closing& closing);
  // A new connection, TLS set up for "https" (connect.cpp).
  Result<std::shared_ptr<boost::asio::ssl::context>, Error> tls_context();
  boost::asio::awaitable<Result<ConnectionPtr, Error>> connect(const Target& target,
                                                               std::optional<Clock::time_point> deadline);

  const ClientOptions options_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

struct Exchange::State {
  std::shared_ptr<ClientCore> core;
  detail::ConnectionPtr connection;
  std::unique_ptr<detail::Parser> parser;
  std::optional<detail::Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  detail::Clock::duration stall_bound{};
  std::string url;
  bool body_read = false;
};

}  // namespace velmora::http
