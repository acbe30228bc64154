#pragma once
// An HTTP server for plain TCP: HTTP/1.1 (with keep-alive and pipelining) and, on the same port, HTTP/2 over
// cleartext for clients that open with the HTTP/2 connection preface (prior knowledge; no Upgrade).
//
// Every connection runs on a strand of its own, and every request of an HTTP/2 connection as a task of its own,
// so a slow answer holds only its own stream. What one client may hold is bounded: the time to send a request,
// the idle time of a kept-alive connection, the time to take an answer, the size of a request, and the number of
// connections open at once (beyond it, new clients wait in the listen backlog until a connection ends). A
// connection that breaks one of these bounds, or the protocol, is closed; nothing of it is logged.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: the path and the query, neither decoded
};

struct ServerResponse {
  unsigned status = 200;
  // Static text; empty: no "Content-Type" header.
  std::string_view content_type;
  // The body made for this answer, unless `static_body` is set.
  std::string body;
  // A body that outlives every connection (a file built into the program), sent without a copy.
  std::optional<std::string_view> static_body;

  std::string_view bytes() const { return static_body ? *static_body : std::string_view(body); }
};

// Called for every request; must not throw (an exception is answered with a bare 500).
using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// Time a client has to send a whole request (head and body), from its first byte; a new connection has as
// long for its first byte. An HTTP/2 stream has as long from its first frame, whatever else its connection
// carries, or it is reset.
inline constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
// Time a kept-alive connection may wait for its next request (HTTP/1.1), or without any request in progress
// (HTTP/2). Above the launcher page's 3 s poll, so that its connection stays open.
inline constexpr std::chrono::seconds IDLE_LIMIT{30};
// Time a client has to take an answer once it is being written.
inline constexpr std::chrono::seconds WRITE_LIMIT{30};
// Connections open at once.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Largest request head (request line and headers; on HTTP/2 the header block).
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 16 * 1024;
// Largest request body of HTTP/1.1; the bodies are read and dropped.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 64 * 1024;
// Streams of one HTTP/2 connection in progress at once.
inline constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
// Header bytes that the streams of one HTTP/2 connection whose requests are still coming hold together: four
// heads of the largest size. A stream whose head would go past it is reset at once, so that a client cannot
// hold its whole stream limit of the largest heads for the request bound on every connection.
inline constexpr std::size_t MAX_INCOMPLETE_HEAD_BYTES = 4 * MAX_REQUEST_HEAD_BYTES;

struct ServerLimits {
  std::chrono::steady_clock::duration request_read = REQUEST_READ_LIMIT;
  std::chrono::steady_clock::duration idle = IDLE_LIMIT;
  std::chrono::steady_clock::duration write = WRITE_LIMIT;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_head_bytes = MAX_REQUEST_HEAD_BYTES;
  std::size_t max_body_bytes = MAX_REQUEST_BODY_BYTES;
  std::uint32_t max_concurrent_streams = MAX_CONCURRENT_STREAMS;
  std::size_t max_incomplete_head_bytes = MAX_INCOMPLETE_HEAD_BYTES;
};

class Server {
 public:
  // Binds and listens on `address` (an IPv4 or IPv6 literal) and `port` (0: any free port), on the caller's
  // executor. The error is the system's text ("Address already in use").
  static boost::asio::awaitable<Result<Server, std::string>> bind(std::string address, std::uint16_t port,
                                                                   ServerLimits limits = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The port the listener is bound to.
  std::uint16_t port() const;

  // HTTP/2 streams whose state the server holds now, on all its connections: begun and not yet closed.
  std::size_t http2_streams_held() const;

  // Accepts and serves connections until accepting fails for good; returns that failure's text. Passing
  // failures (a connection reset before it was accepted, no file descriptors left for a moment) are waited
  // out. Connections already open go on after it returns. Call once.
  boost::asio::awaitable<std::string> serve(ServerHandler handler);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
