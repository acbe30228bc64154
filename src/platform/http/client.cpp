#include "platform/http/client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/async/as_result.hpp"
#include "platform/async/run_on.hpp"
#include "platform/http/redirect.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/targets.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/stall_watch.hpp"
#include "platform/tls/context.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr logging::Target log_target{logging::HTTP_CLIENT_TARGET};

// Response heads larger than this are refused; bodies are limited by the request alone.
constexpr std::uint32_t HEADER_LIMIT = 256 * 1024;
// The piece size in which bodies are handed on.
constexpr std::size_t BODY_PIECE = 64 * 1024;
constexpr std::size_t BODY_READ_ROOM = 64 * 1024;
// Idle connections kept per origin, and over all origins.
constexpr std::size_t IDLE_PER_ORIGIN = 8;
constexpr std::size_t IDLE_TOTAL = 32;

using async::as_result;

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// Field values may hold visible bytes, blanks, tabs and obs-text, never a line break or another control byte.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path;  // origin-form request target
  std::string origin() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

Result<Target, Error> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid URL {}: {}", url, parsed.error().message())});
  const auto& u = *parsed;
  Target out;
  auto scheme = u.scheme_id();
  if (scheme == boost::urls::scheme::https) {
    out.tls = true;
  } else if (scheme != boost::urls::scheme::http) {
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("unsupported URL scheme in {}", url)});
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else {
    out.host = u.host();
  }
  if (out.host.empty()) return unexpected(Error{ErrorKind::invalid_request, fmt::format("URL without host: {}", url)});
  std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = u.has_port() && !u.port().empty() ? u.port_number() : default_port;
  if (u.has_port() && !u.port().empty() && out.port == 0)
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid port in URL {}", url)});
  out.host_header = std::string(u.encoded_host_and_port());
  if (u.has_port() && out.port == default_port) out.host_header = std::string(u.encoded_host());
  out.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.path += "?" + std::string(u.encoded_query());
  return out;
}

Result<bhttp::request<bhttp::string_body>, Error> build_request(const Request& request, const Target& target) {
  if (!is_token(request.method))
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid HTTP method '{}'", request.method)});
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(target.path);
  bool has_host = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name))
      return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid header name '{}'", header.name)});
    if (!is_field_value(header.value))
      return unexpected(
          Error{ErrorKind::invalid_request, fmt::format("invalid value for header {}", header.name)});
    has_host = has_host || iequals(header.name, "host");
  }
  if (!has_host) out.insert(bhttp::field::host, target.host_header);
  for (const auto& header : request.headers) out.insert(header.name, header.value);
  if (request.body) out.body() = *request.body;
  out.prepare_payload();
  return out;
}

}  // namespace

// ---- status texts and headers ----

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (iequals(header.name, name)) return header.value;
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  static const std::map<unsigned, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto found = phrases.find(status);
  return found == phrases.end() ? std::string_view("<unknown status code>") : found->second;
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// ---- connections ----

class Connection {
 public:
  // Every operation on the streams, their time-out handler and their end run on this strand.
  explicit Connection(asio::strand<asio::any_io_executor> on) : strand(std::move(on)) {}
  asio::strand<asio::any_io_executor> strand;
  std::string origin;
  std::unique_ptr<net::TcpStream> plain;
  std::unique_ptr<net::TlsStream> secure;
  beast::flat_buffer buffer;
  bool reused = false;

  net::TcpStream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }

  void set_deadline(const std::optional<Clock::time_point>& deadline) {
    if (deadline) {
      lowest().expires_at(*deadline);
    } else {
      lowest().expires_never();
    }
  }

  // An idle connection is fit for another request when the peer has neither closed it nor sent anything.
  bool still_open() {
    if (buffer.size() != 0) return false;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    char byte;
    ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Ends a connection on its strand, where its time-out handler may still be about to run.
struct ConnectionDisposer {
  void operator()(Connection* connection) const noexcept {
    auto strand = connection->strand;
    asio::post(strand, [owned = std::unique_ptr<Connection>(connection)] {});
  }
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionDisposer>;

using Parser = bhttp::response_parser<bhttp::buffer_body>;

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientOptions options) : options_(options) {}
  asio::awaitable<Result<Exchange, Error>> open(Request request);
  void give_back(ConnectionPtr connection);
  std::size_t idle_count();

 private:
  struct Idle {
    ConnectionPtr connection;
    Clock::time_point since;
  };
  using Closing = std::vector<ConnectionPtr>;

  // One request on one connection, redirects not followed.
  asio::awaitable<Result<Exchange, Error>> exchange(const Request& request, std::optional<Clock::time_point> deadline);
  ConnectionPtr take_idle(const std::string& origin, const asio::any_io_executor& executor);
  // Moves the connections idle for too long out of the pool; the caller closes them after unlocking.
  void take_expired(Clock::time_point now, Closing& closing);
  Result<std::shared_ptr<asio::ssl::context>, Error> tls_context();
  asio::awaitable<Result<ConnectionPtr, Error>> connect(const Target& target,
                                                                     std::optional<Clock::time_point> deadline);

  const ClientOptions options_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
  std::shared_ptr<asio::ssl::context> tls_;
};

struct Exchange::State {
  std::shared_ptr<ClientCore> core;
  ConnectionPtr connection;
  std::unique_ptr<Parser> parser;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  Clock::duration stall_bound{};
  std::string url;
  bool body_read = false;
};

namespace {

// The text of a request that a bound broke off: its own time-out once its deadline has passed, the stall bound
// otherwise.
std::string timeout_text(const std::optional<std::chrono::milliseconds>& timeout,
                         const std::optional<Clock::time_point>& deadline, Clock::duration stall_bound,
                         std::string_view url) {
  if (timeout && deadline && Clock::now() >= *deadline) {
    return fmt::format("request to {} timed out after {} ms", url, timeout->count());
  }
  return fmt::format("request to {} stalled: no byte moved for {} ms", url,
                     std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound).count());
}

// A failure at or after the deadline is the deadline's doing, whichever error the aborted operation reports.
bool is_timeout(const boost::system::error_code& ec, const std::optional<Clock::time_point>& deadline) {
  return ec == beast::error::timeout || (deadline && Clock::now() >= *deadline);
}

template <typename F>
auto with_stream(Connection& connection, F&& f) {
  if (connection.plain) return f(*connection.plain);
  return f(*connection.secure);
}

// The error of a connection that could not be opened.
Error connect_error(const net::Failure& failure, const Target& target) {
  using Kind = net::Failure::Kind;
  switch (failure.kind) {
    case Kind::resolve:
      return Error{ErrorKind::resolve, fmt::format("cannot resolve {}: {}", target.host, failure.detail)};
    case Kind::connect:
      return Error{ErrorKind::connect,
                   fmt::format("cannot connect to {}:{}: {}", target.host, target.port, failure.detail)};
    case Kind::tls_setup: return Error{ErrorKind::tls, failure.detail};
    case Kind::tls:
    case Kind::handshake:
      return Error{ErrorKind::tls, fmt::format("TLS handshake with {} failed: {}", target.host, failure.detail)};
    case Kind::timeout: break;
  }
  // The caller words it: it knows which bound ran out.
  return Error{ErrorKind::timeout, ""};
}

// Runs on the connection's strand: the lookup, the connect and the TLS handshake within the deadline.
asio::awaitable<Result<void, Error>> open_on_strand(Connection& connection, Target target, Clock::time_point deadline) {
  const net::Destination to{target.host, target.port};
  std::optional<Result<void, net::Failure>> opened;
  if (connection.secure) {
    opened.emplace(co_await net::open(*connection.secure, to, deadline));
  } else {
    opened.emplace(co_await net::open(*connection.plain, to, deadline));
  }
  if (!*opened) co_return unexpected(connect_error(opened->error(), target));
  log_target.trace("connected to {}", connection.origin);
  co_return Result<void, Error>{};
}

// What sending a request and reading its answer's head met, on the connection's strand.
struct HeadRead {
  bool stalled = false;
  boost::system::error_code write_ec;
  std::size_t written = 0;
  boost::system::error_code read_ec;
  std::unique_ptr<Parser> parser;
};

template <typename Message>
asio::awaitable<HeadRead> send_and_read_head(Connection& connection, const Message& message,
                                             std::optional<Clock::time_point> deadline, bool head_request,
                                             std::optional<std::uint64_t> body_limit, Clock::duration stall_bound) {
  HeadRead out;
  connection.set_deadline(deadline);
  const net::StallWatch stall(connection.lowest(), stall_bound, net::StallWatch::Direction::either);
  std::tie(out.write_ec, out.written) = co_await with_stream(
      connection, [&](auto& stream) { return bhttp::async_write(stream, message, as_result); });
  out.stalled = stall.fired();
  if (out.write_ec) co_return out;
  out.parser = std::make_unique<Parser>();
  while (true) {
    out.parser->header_limit(HEADER_LIMIT);
    if (body_limit) {
      out.parser->body_limit(*body_limit);
    } else {
      out.parser->body_limit(boost::none);
    }
    if (head_request) out.parser->skip(true);
    std::tie(out.read_ec, std::ignore) = co_await with_stream(connection, [&](auto& stream) {
      return bhttp::async_read_header(stream, connection.buffer, *out.parser, as_result);
    });
    if (out.read_ec) break;
    auto status = out.parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    out.parser = std::make_unique<Parser>();  // an interim answer: the real one follows
  }
  out.stalled = stall.fired();
  co_return out;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>, Error> ClientCore::tls_context() {
  std::lock_guard lock(mutex_);
  if (!tls_) {
    auto made = tls::client_context();
    if (!made) return unexpected(Error{ErrorKind::tls, made.error()});
    tls_ = *made;
  }
  return tls_;
}

void ClientCore::take_expired(Clock::time_point now, Closing& closing) {
  auto fresh = std::find_if(idle_.begin(), idle_.end(),
                            [&](const Idle& idle) { return now - idle.since < options_.idle_timeout; });
  for (auto at = idle_.begin(); at != fresh; ++at) closing.push_back(std::move(at->connection));
  idle_.erase(idle_.begin(), fresh);
}

ConnectionPtr ClientCore::take_idle(const std::string& origin, const asio::any_io_executor& executor) {
  Closing closing;
  std::lock_guard lock(mutex_);
  take_expired(Clock::now(), closing);
  auto& context = asio::query(executor, asio::execution::context);
  // Newest first: the likeliest to be still open.
  for (auto at = idle_.size(); at-- > 0;) {
    auto& connection = idle_[at].connection;
    // A socket works only on the run time it was made on.
    if (connection->origin != origin ||
        &asio::query(connection->lowest().get_executor(), asio::execution::context) != &context) {
      continue;
    }
    auto taken = std::move(connection);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(at));
    if (taken->still_open()) {
      taken->reused = true;
      return taken;
    }
    closing.push_back(std::move(taken));
  }
  return nullptr;
}

void ClientCore::give_back(ConnectionPtr connection) {
  Closing closing;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  take_expired(now, closing);
  // The oldest make room: the peer is the likeliest to have closed them.
  const auto& origin = connection->origin;
  auto oldest_here = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.connection->origin == origin; });
  auto same_origin = std::count_if(oldest_here, idle_.end(), [&](const Idle& idle) { return idle.connection->origin == origin; });
  if (static_cast<std::size_t>(same_origin) >= IDLE_PER_ORIGIN) {
    closing.push_back(std::move(oldest_here->connection));
    idle_.erase(oldest_here);
  } else if (idle_.size() >= IDLE_TOTAL) {
    closing.push_back(std::move(idle_.front().connection));
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{std::move(connection), now});
}

std::size_t ClientCore::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

asio::awaitable<Result<ConnectionPtr, Error>> ClientCore::connect(
    const Target& target, std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The stream's time-out timer and its socket operations must not run at once on a multi-threaded run time.
  ConnectionPtr connection(new Connection(asio::make_strand(executor)));
  connection->origin = target.origin();
  if (target.tls) {
    auto context = tls_context();
    if (!context) co_return unexpected(context.error());
    connection->secure = std::make_unique<net::TlsStream>(connection->strand, **context);
  } else {
    connection->plain = std::make_unique<net::TcpStream>(connection->strand);
  }
  // Opening moves a few bytes at most: a peer that takes longer than the stall bound to open is stalled.
  const auto until = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + options_.stall_timeout);
  auto opened = co_await async::run_on(connection->strand, open_on_strand(*connection, target, until));
  if (!opened) co_return unexpected(std::move(opened).error());
  co_return connection;
}

asio::awaitable<Result<Exchange, Error>> ClientCore::open(Request request) {
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  const std::string first_url = request.url;
  for (unsigned followed = 0;; ++followed) {
    auto answer = co_await exchange(request, deadline);
    if (!answer || request.max_redirects == 0 || !is_redirect(answer->status())) co_return answer;
    auto location = answer->head().header("Location");
    if (!location) co_return answer;
    if (followed == request.max_redirects) {
      co_return unexpected(Error{ErrorKind::redirect, fmt::format("{} redirected more than {} times", first_url,
                                                                   request.max_redirects)});
    }
    auto next = redirected(std::move(request), answer->status(), *location);
    if (!next) co_return unexpected(std::move(next).error());
    log_target.trace("following a redirect ({}) to {}", answer->status(), next->url);
    request = std::move(next).value();
    // The redirect's own body is not wanted: dropping the answer closes its connection.
  }
}

asio::awaitable<Result<Exchange, Error>> ClientCore::exchange(const Request& request,
                                                              std::optional<Clock::time_point> deadline) {
  auto target = parse_target(request.url);
  if (!target) co_return unexpected(target.error());
  auto message = build_request(request, *target);
  if (!message) co_return unexpected(message.error());
  const bool head_request = iequals(request.method, "HEAD");

  auto fail = [&](Error error) {
    if (error.kind == ErrorKind::timeout) {
      error.message = timeout_text(request.timeout, deadline, options_.stall_timeout, request.url);
    }
    return unexpected(std::move(error));
  };

  // A reused connection may have been closed by the peer meanwhile. The request goes out once more, on a fresh
  // connection, only when not one byte of it was written to the old one; once some went out the peer may have
  // acted on it, so the failure is the answer. (Over TLS a failed write counts for nothing, and a record cut
  // short is of no use to the peer: what Beast reports as written went out in whole records.)
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConnectionPtr connection;
    if (attempt == 0) connection = take_idle(target->origin(), executor);
    if (!connection) {
      auto made = co_await connect(*target, deadline);
      if (!made) co_return fail(std::move(made).error());
      connection = std::move(made).value();
    } else {
      log_target.trace("reusing a connection to {}", connection->origin);
    }
    auto sent = co_await async::run_on(
        connection->strand, send_and_read_head(*connection, *message, deadline, head_request, request.body_limit,
                                               options_.stall_timeout));
    const auto write_ec = sent.write_ec;
    const auto read_ec = sent.read_ec;
    if (sent.stalled) co_return fail(Error{ErrorKind::timeout, ""});
    if (write_ec) {
      if (is_timeout(write_ec, deadline)) co_return fail(Error{ErrorKind::timeout, ""});
      if (connection->reused && sent.written == 0) {
        log_target.trace("connection to {} was closed meanwhile: {}", connection->origin, write_ec.message());
        continue;
      }
      co_return fail(Error{ErrorKind::io, fmt::format("error sending request to {}: {}", request.url, write_ec.message())});
    }
    auto parser = std::move(sent.parser);
    if (read_ec) {
      if (is_timeout(read_ec, deadline)) co_return fail(Error{ErrorKind::timeout, ""});
      if (read_ec == bhttp::error::body_limit)
        co_return fail(Error{ErrorKind::body_too_large, fmt::format("response body from {} is larger than the limit", request.url)});
      if (read_ec == bhttp::error::header_limit)
        co_return fail(Error{ErrorKind::io, fmt::format("response head from {} is too large", request.url)});
      co_return fail(Error{ErrorKind::io, fmt::format("error reading response from {}: {}", request.url, read_ec.message())});
    }
    ResponseHead head;
    head.status = parser->get().result_int();
    for (const auto& field : parser->get().base())
      head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    auto state = std::make_unique<Exchange::State>();
    state->core = shared_from_this();
    state->connection = std::move(connection);
    state->parser = std::move(parser);
    state->deadline = deadline;
    state->timeout = request.timeout;
    state->stall_bound = options_.stall_timeout;
    state->url = request.url;
    co_return Exchange(std::move(state), std::move(head));
  }
  co_return fail(Error{ErrorKind::io, fmt::format("no response from {}", request.url)});
}

// ---- exchanges ----

Exchange::Exchange(std::unique_ptr<State> state, ResponseHead head) : state_(std::move(state)), head_(std::move(head)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

namespace {

// Runs on the connection's strand: the body, piece by piece, into the sink. Whether the connection may be kept
// comes back in `reusable`.
asio::awaitable<Result<std::uint64_t, Error>> read_body_on_strand(Exchange::State& state, Exchange::Sink& sink,
                                                                  bool& reusable) {
  auto& connection = *state.connection;
  auto& parser = *state.parser;
  connection.set_deadline(state.deadline);
  std::vector<char> piece(BODY_PIECE);
  std::uint64_t total = 0;
  // Room for large reads while the body comes (Beast reads no more than the buffer's free room at a time, at
  // least 512 bytes), given back once it has come, so that an idle pooled connection holds no more than its head.
  connection.buffer.reserve(BODY_READ_ROOM);
  const net::StallWatch stall(connection.lowest(), state.stall_bound, net::StallWatch::Direction::either);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await with_stream(
        connection, [&](auto& stream) { return bhttp::async_read(stream, connection.buffer, parser, as_result); });
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
      // A peer that ends an EOF-delimited body without a TLS close: the end of the connection ends the body.
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) {
      if (stall.fired() || is_timeout(ec, state.deadline)) {
        co_return unexpected(
            Error{ErrorKind::timeout, timeout_text(state.timeout, state.deadline, state.stall_bound, state.url)});
      }
      if (ec == bhttp::error::body_limit)
        co_return unexpected(Error{ErrorKind::body_too_large, fmt::format("response body from {} is larger than the limit", state.url)});
      co_return unexpected(Error{ErrorKind::io, fmt::format("error reading response body from {}: {}", state.url, ec.message())});
    }
    std::size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    total += got;
    auto taken = sink(std::string_view(piece.data(), got));
    if (!taken) co_return unexpected(Error{ErrorKind::sink, taken.error()});
  }
  reusable = parser.keep_alive();
  if (reusable) connection.lowest().expires_never();
  connection.buffer.shrink_to_fit();
  co_return total;
}

}  // namespace

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to(Sink sink) {
  auto& state = *state_;
  if (state.body_read || !state.connection)
    co_return unexpected(Error{ErrorKind::io, "the response body has been read already"});
  state.body_read = true;
  bool reusable = false;
  auto strand = state.connection->strand;
  auto read = co_await async::run_on(strand, read_body_on_strand(state, sink, reusable));
  if (read && reusable) {
    state.core->give_back(std::move(state.connection));
  } else {
    state.connection.reset();
  }
  co_return read;
}

asio::awaitable<Result<std::string, Error>> Exchange::read_body() {
  std::string body;
  auto read = co_await read_body_to([&](std::string_view piece) -> Result<void, std::string> {
    body.append(piece);
    return {};
  });
  if (!read) co_return unexpected(std::move(read).error());
  co_return body;
}

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to_file(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) co_return unexpected(Error{ErrorKind::sink, fmt::format("cannot create {}: {}", file.string(), std::strerror(errno))});
  auto read = co_await read_body_to([&](std::string_view piece) -> Result<void, std::string> {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    return {};
  });
  if (!read) co_return read;
  out.close();
  if (!out) co_return unexpected(Error{ErrorKind::sink, fmt::format("cannot write {}: {}", file.string(), std::strerror(errno))});
  co_return read;
}

// ---- client ----

Client::Client() : Client(ClientOptions{}) {}
Client::Client(ClientOptions options) : core_(std::make_shared<ClientCore>(options)) {}
Client::~Client() = default;

asio::awaitable<Result<Exchange, Error>> Client::open(Request request) {
  auto core = core_;
  co_return co_await core->open(std::move(request));
}

std::size_t Client::idle_connections() const { return core_->idle_count(); }

asio::awaitable<Result<Response, Error>> Client::send(Request request) {
  auto core = core_;
  auto exchange = co_await core->open(std::move(request));
  if (!exchange) co_return unexpected(std::move(exchange).error());
  auto body = co_await exchange->read_body();
  if (!body) co_return unexpected(std::move(body).error());
  Response response;
  static_cast<ResponseHead&>(response) = exchange->head();
  response.body = std::move(body).value();
  co_return response;
}

}  // namespace velmora::http
