// One request on one connection: a pooled connection or a new one, the request written and the answer's head
// read, the request sent once more on a fresh connection when a reused one turned out closed before any byte of
// it went out.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <tuple>

#include "platform/async/as_result.hpp"
#include "platform/async/run_on.hpp"
#include "platform/http/client_core.hpp"
#include "platform/net/stall_watch.hpp"
#include "platform/text.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using async::as_result;
using detail::Clock;
using detail::ConnectionPtr;
using detail::is_timeout;
using detail::Parser;
using detail::timeout_text;
using detail::with_stream;

namespace {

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
    out.parser->header_limit(detail::RESPONSE_HEAD_LIMIT);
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

asio::awaitable<Result<Exchange, Error>> ClientCore::exchange(const Request& request,
                                                              std::optional<Clock::time_point> deadline) {
  auto target = parse_target(request.url);
  if (!target) co_return unexpected(target.error());
  auto message = build_request(request, *target);
  if (!message) co_return unexpected(message.error());
  const bool head_request = text::iequals(request.method, "HEAD");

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
      detail::client_log.trace("reusing a connection to {}", connection->origin);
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
        detail::client_log.trace("connection to {} was closed meanwhile: {}", connection->origin, write_ec.message());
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

}  // namespace velmora::http
