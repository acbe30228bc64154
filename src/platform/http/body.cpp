// Reading an answer's body on its connection's strand, piece by piece into a sink, within the request's limit,
// time-out and stall bound; the connection goes back to the pool when the peer keeps it open.
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <type_traits>
#include <vector>

#include "platform/async/as_result.hpp"
#include "platform/async/run_on.hpp"
#include "platform/http/client_core.hpp"
#include "platform/net/stall_watch.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using async::as_result;
using detail::is_timeout;
using detail::timeout_text;
using detail::with_stream;

Exchange::Exchange(std::unique_ptr<State> state, ResponseHead head) : state_(std::move(state)), head_(std::move(head)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

namespace {

// The piece size in which bodies are handed on.
constexpr std::size_t BODY_PIECE = 64 * 1024;

// Runs on the connection's strand: the body, piece by piece, into the sink (an Exchange::Sink or an
// Exchange::AsyncSink, whose awaitable completes before the next piece is read). Whether the connection may be
// kept comes back in `reusable`.
template <typename Sink>
asio::awaitable<Result<std::uint64_t, Error>> read_body_on_strand(Exchange::State& state, Sink& sink, bool& reusable) {
  auto& connection = *state.connection;
  auto& parser = *state.parser;
  connection.set_deadline(state.deadline);
  std::vector<char> piece(BODY_PIECE);
  std::uint64_t total = 0;
  // Room for large reads while the body comes (Beast reads no more than the buffer's free room at a time, at
  // least 512 bytes), given back once it has come, so that an idle pooled connection holds no more than its head.
  connection.buffer.reserve(detail::BODY_READ_ROOM);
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
      if (ec == bhttp::error::buffer_overflow) {
        co_return unexpected(Error{ErrorKind::io, fmt::format("response body from {} has a chunk line or trailer longer than {} bytes",
                                                              state.url, detail::READ_BUFFER_LIMIT)});
      }
      co_return unexpected(Error{ErrorKind::io, fmt::format("error reading response body from {}: {}", state.url, ec.message())});
    }
    std::size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    total += got;
    const std::string_view bytes(piece.data(), got);
    Result<void, std::string> taken;
    if constexpr (std::is_same_v<Sink, Exchange::AsyncSink>) {
      auto taking = sink(bytes);
      taken = co_await std::move(taking);
    } else {
      taken = sink(bytes);
    }
    if (!taken) co_return unexpected(Error{ErrorKind::sink, taken.error()});
  }
  reusable = parser.keep_alive();
  if (reusable) connection.lowest().expires_never();
  connection.buffer.shrink_to_fit();
  co_return total;
}

// The body into the sink on the connection's strand; the connection goes back to the pool when it may.
template <typename Sink>
asio::awaitable<Result<std::uint64_t, Error>> read_body_through(Exchange::State& state, Sink& sink) {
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

}  // namespace

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to(Sink sink) {
  co_return co_await read_body_through(*state_, sink);
}

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to_async(AsyncSink sink) {
  co_return co_await read_body_through(*state_, sink);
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

}  // namespace velmora::http
