#include "platform/docker/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "platform/fd_io.hpp"
#include "platform/json/nesting.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/targets.hpp"
#include "platform/net/connect.hpp"

namespace velmora::docker::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;
using Stream = net::GenericStream;

constexpr logging::Target log_target{logging::DOCKER_CLIENT_TARGET};
constexpr std::size_t PIECE_SIZE = 16 * 1024;
// Largest answer head (the parser's own default, named for the buffer's limit below).
constexpr std::uint32_t ANSWER_HEAD_LIMIT = 8 * 1024;
// Most that one read takes in: Beast reads no more at a time.
constexpr std::size_t READ_ROOM = 64 * 1024;
// Most the read buffer holds: a head, a chunk's size line or the trailer while it comes, and one read more. The
// parser's head limit covers the head alone, so a chunk line or trailer that never ends fails a read here
// instead of growing the buffer.
constexpr std::size_t READ_BUFFER_LIMIT = ANSWER_HEAD_LIMIT + READ_ROOM;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

Error connection_error(std::string_view what, const boost::system::error_code& ec) {
  return {Error::Kind::connection, 0, fmt::format("{}: {}", what, ec.message())};
}

Error timeout_error(std::chrono::steady_clock::duration limit) {
  return {Error::Kind::timeout, 0,
          fmt::format("No answer from the Docker Engine within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
}

// The stream's own expiry is the only thing that breaks off an exchange while it starts.
bool timed_out(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

}  // namespace

struct Exchange::Impl {
  explicit Impl(const asio::any_io_executor& executor) : stream(executor) {}
  Stream stream;
  Protocol protocol{AF_UNIX, 0};
  fd_io::UniqueFd unwatched;  // the connection while it is out of the event loop
  beast::flat_buffer buffer{READ_BUFFER_LIMIT};
  http::response_parser<http::buffer_body> parser;
  std::array<char, PIECE_SIZE> piece{};
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;

unsigned Exchange::status() const { return impl_->parser.get().result_int(); }

void Exchange::expire_at(std::chrono::steady_clock::time_point deadline) { impl_->stream.expires_at(deadline); }

void Exchange::stop_watching() {
  if (impl_->unwatched) return;
  boost::system::error_code ec;
  const int fd = impl_->stream.socket().release(ec);
  // A connection that cannot leave the loop stays in it, costing only wake-ups.
  if (!ec) impl_->unwatched.reset(fd);
}

Result<void, Error> Exchange::watch_again() {
  if (!impl_->unwatched) return {};
  boost::system::error_code ec;
  impl_->stream.socket().assign(impl_->protocol, impl_->unwatched.get(), ec);
  if (ec) return unexpected(connection_error("Cannot read the Docker Engine's answer", ec));
  impl_->unwatched.release();
  return {};
}

// Out of the loop there is no read to break off; whoever paused finds out why when it resumes.
void Exchange::cancel() {
  if (!impl_->unwatched) impl_->stream.cancel();
}

bool Exchange::more_is_waiting() {
  constexpr std::size_t chunk_end_size = 2;  // "\r\n"
  if (impl_->buffer.size() > chunk_end_size) return true;
  boost::system::error_code error;
  const auto unread = impl_->stream.socket().available(error);
  // A socket that cannot tell says so again at the read.
  return error || unread > 0;
}

asio::awaitable<Result<std::unique_ptr<Exchange>, Error>> Exchange::start(asio::any_io_executor executor,
                                                                          const Endpoint& endpoint, Request request,
                                                                          std::chrono::steady_clock::duration limit) {
  auto impl = std::make_unique<Impl>(executor);
  auto& stream = impl->stream;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stream.expires_at(deadline);

  std::string where;
  if (endpoint.kind == Endpoint::Kind::unix_socket) {
    where = endpoint.socket_path;
    auto [ec] = co_await stream.async_connect(Protocol::endpoint(asio::local::stream_protocol::endpoint(where)), use);
    if (timed_out(ec)) co_return unexpected(timeout_error(limit));
    if (ec) co_return unexpected(connection_error(fmt::format("Cannot connect to {}", where), ec));
  } else {
    where = fmt::format("{}:{}", endpoint.host, endpoint.port);
    const net::Destination to{endpoint.host, endpoint.port};
    auto connected = co_await net::open(stream, to, deadline);
    if (!connected) {
      const auto& failure = connected.error();
      if (failure.kind == net::Failure::Kind::timeout) co_return unexpected(timeout_error(limit));
      const auto what = failure.kind == net::Failure::Kind::resolve ? fmt::format("Cannot resolve {}", endpoint.host)
                                                                    : fmt::format("Cannot connect to {}", where);
      co_return unexpected(Error{Error::Kind::connection, 0, fmt::format("{}: {}", what, failure.detail)});
    }
    impl->protocol = *connected;
  }

  log_target.debug("{} {}", request.method, request.target);
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
  message.set(http::field::host, "docker");
  message.set(http::field::user_agent, "corvane-agent");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = std::move(*request.json_body);
  }
  message.prepare_payload();
  {
    auto [ec, written] = co_await http::async_write(stream, message, use);
    if (timed_out(ec)) co_return unexpected(timeout_error(limit));
    if (ec) co_return unexpected(connection_error("Cannot send the request to the Docker Engine", ec));
  }

  impl->parser.header_limit(ANSWER_HEAD_LIMIT);
  impl->parser.body_limit(boost::none);
  auto [ec, read] = co_await http::async_read_header(stream, impl->buffer, impl->parser, use);
  if (timed_out(ec)) co_return unexpected(timeout_error(limit));
  if (ec) co_return unexpected(connection_error("Cannot read the Docker Engine's answer", ec));
  // The limit covers the head; a streamed body (a pull, a followed log) takes as long as it takes.
  stream.expires_never();
  co_return std::unique_ptr<Exchange>(new Exchange(std::move(impl)));
}

asio::awaitable<Result<std::optional<std::string>, Error>> Exchange::next_piece() {
  auto& parser = impl_->parser;
  while (!parser.is_done()) {
    parser.get().body().data = impl_->piece.data();
    parser.get().body().size = impl_->piece.size();
    auto [ec, read] = co_await http::async_read_some(impl_->stream, impl_->buffer, parser, use);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) {
      co_return unexpected(Error{Error::Kind::timeout, 0, "The Docker Engine's answer did not go on before its deadline"});
    }
    if (ec == http::error::buffer_overflow) {
      co_return unexpected(Error{Error::Kind::connection, 0,
                                 fmt::format("Cannot read the Docker Engine's answer: a chunk line or trailer longer than {} bytes",
                                             READ_BUFFER_LIMIT)});
    }
    if (ec) co_return unexpected(connection_error("Cannot read the Docker Engine's answer", ec));
    const std::size_t got = impl_->piece.size() - parser.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(impl_->piece.data(), got));
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<std::string, Error>> Exchange::read_all() {
  std::string body;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return unexpected(std::move(piece).error());
    if (!*piece) co_return body;
    body += **piece;
  }
}

Error status_error(unsigned status, const std::string& body) {
  std::string message = body;
  const auto parsed = velmora::json::parse_bounded(body);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return {Error::Kind::status, status, std::move(message)};
}

}  // namespace velmora::docker::detail
