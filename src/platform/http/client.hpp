#pragma once
// An HTTP/1.1 client for "http" and "https" addresses, used from coroutines on the run time.
//
// A Client keeps idle connections per origin (scheme, host, port) and reuses them for later requests to the
// same origin; it is safe to use from several tasks at once, each request holding its own connection. A request
// goes out a second time, on a fresh connection, only when a reused connection failed before any byte of it was
// written: once some of it went out the peer may have acted on it. TLS follows platform/tls. Redirects are
// followed only when a request asks for it. Its own log records use logging::HTTP_CLIENT_TARGET.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";  // any method token, sent as written
  std::string url;             // "http://" or "https://" address
  Headers headers;             // sent in this order after "Host" (unless given here)
  std::optional<std::string> body;
  // Covers the whole exchange, from name resolution until the body has been read. None: only the client's stall
  // bound (ClientOptions::stall_timeout) applies.
  std::optional<std::chrono::milliseconds> timeout;
  // Largest body accepted when reading the response. None: no limit.
  std::optional<std::uint64_t> body_limit;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the answer is handed back, all within the
  // one time-out; the next one fails with ErrorKind::redirect. 0: a redirect is an answer like any other.
  unsigned max_redirects = 0;
};

struct ResponseHead {
  unsigned status = 0;
  Headers headers;  // as received: order kept, repeated names kept
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;
};

enum class ErrorKind {
  invalid_request,  // address, method, header name or value unusable
  resolve,          // name resolution
  connect,          // TCP connection
  tls,              // handshake, certificate or host name refused
  timeout,          // the request's time-out ran out
  io,               // the connection failed or the peer broke the protocol while sending or receiving
  body_too_large,   // the response body passed the request's limit
  sink,             // the body's destination (file, callback) refused it
  redirect,         // a redirect not followed: too many, an unusable Location, or from https to http
};

struct Error {
  ErrorKind kind;
  std::string message;  // the display text
  const std::string& text() const { return message; }
};

// The canonical reason phrase of a status ("Not Found"), "<unknown status code>" for others.
std::string_view reason_phrase(unsigned status);
// "404 Not Found".
std::string status_text(unsigned status);

// How long a pooled connection may wait idle before it is closed instead of reused.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};

// How long a request may go without a byte moving in either direction (opening its connection included) before
// it fails with ErrorKind::timeout: a blackholed peer never holds its caller for ever, while a large body over a
// slow link takes as long as it takes.
inline constexpr std::chrono::seconds STALL_TIMEOUT{60};

struct ClientOptions {
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds stall_timeout = STALL_TIMEOUT;
};

// The bytes read_body_to_file gathers before handing them to the file-work thread: one hand-off per batch, not
// per piece of the connection's reads.
inline constexpr std::size_t FILE_BATCH = 256 * 1024;

class Connection;
class ClientCore;

// A response whose head has arrived and whose body is still to be read. Dropping it unread closes its
// connection. One body read per exchange.
class Exchange {
 public:
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  const ResponseHead& head() const { return head_; }
  unsigned status() const { return head_.status; }

  // The whole body (within the request's limit and time-out).
  boost::asio::awaitable<Result<std::string, Error>> read_body();
  // Hands the body over piece by piece; the callback's error text ends the read with ErrorKind::sink.
  // Returns the number of bytes received.
  using Sink = std::function<Result<void, std::string>(std::string_view piece)>;
  boost::asio::awaitable<Result<std::uint64_t, Error>> read_body_to(Sink sink);
  // The same for a sink that may keep the read waiting (a file written on another thread): the next piece is read
  // once the awaitable for this one has completed, so that a slow sink slows the peer down instead of piling
  // pieces up. The wait counts towards the time-out and the stall bound like any other.
  using AsyncSink = std::function<boost::asio::awaitable<Result<void, std::string>>(std::string_view piece)>;
  boost::asio::awaitable<Result<std::uint64_t, Error>> read_body_to_async(AsyncSink sink);
  // Writes the body into `file` (created or truncated). Every call on the file (open, writes, close) runs on the
  // file-work threads (platform/async/blocking.hpp), never on the caller's: pieces are gathered into batches of
  // FILE_BATCH bytes, and the read waits while one is written, so that the download holds one batch at a time.
  boost::asio::awaitable<Result<std::uint64_t, Error>> read_body_to_file(const std::filesystem::path& file);

  // Opaque outside the client's own source.
  struct State;

 private:
  friend class ClientCore;
  explicit Exchange(std::unique_ptr<State> state, ResponseHead head);
  std::unique_ptr<State> state_;
  ResponseHead head_;
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // Sends the request and waits for the response head.
  boost::asio::awaitable<Result<Exchange, Error>> open(Request request);
  // Sends the request and reads the whole response.
  boost::asio::awaitable<Result<Response, Error>> send(Request request);

  // Connections held idle for reuse, over all origins.
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace velmora::http
