// HTTP/1.1 connections of the server, through Beast: one request at a time, kept alive while the client asks.

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "platform/async/as_result.hpp"
#include "platform/http/server_connection.hpp"

namespace velmora::http::server_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::as_result;
namespace bhttp = beast::http;

constexpr std::size_t HTTP1_READ_CHUNK_BYTES = 4096;
constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";

// The parser's head limit covers neither a chunk's size line nor the trailer: the read buffer's own maximum
// bounds them, at the head limit and one read more, past which a read fails and the connection ends.
std::size_t read_buffer_limit(const ServerLimits& limits, std::size_t received) {
  return std::max(limits.max_head_bytes + HTTP1_READ_CHUNK_BYTES, received);
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
  return message.version() >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue");
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, Watchdog& watchdog, const Shared& shared, std::string received) {
  const ServerLimits& limits = shared.limits;
  beast::flat_buffer buffer(read_buffer_limit(limits, received.size()));
  buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests the connection may idle; once a request has begun it must arrive in time.
      watchdog.expire_after(limits.idle);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(HTTP1_READ_CHUNK_BYTES), as_result);
      if (ec) co_return;
      buffer.commit(n);
    }
    watchdog.expire_after(limits.request_read);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(limits.max_body_bytes);
    // g++ 12 coroutine rule: see src/platform/README.md
    const auto [head_ec, head_n] = co_await bhttp::async_read_header(socket, buffer, parser, as_result);
    if (head_ec) co_return;
    if (!parser.is_done()) {
      if (expects_continue(parser.get())) {
        const auto [continue_ec, continue_n] = co_await asio::async_write(socket, asio::buffer(CONTINUE_LINE), as_result);
        if (continue_ec) co_return;
      }
      const auto [body_ec, body_n] = co_await bhttp::async_read(socket, buffer, parser, as_result);
      if (body_ec) co_return;
    }
    const auto& message = parser.get();
    const bool head = message.method() == bhttp::verb::head;
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();

    // The answer may take as long as the handler takes (it bounds its own waits).
    watchdog.expire_never();
    ServerRequest request{std::string(message.method_string()), std::string(message.target())};
    auto answering = answer(shared, std::move(request));
    const ServerResponse response = co_await std::move(answering);

    bhttp::response<bhttp::span_body<const char>> out(static_cast<bhttp::status>(response.status), version);
    out.set(bhttp::field::date, http_date());
    if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
    const auto bytes = response.bytes();
    out.content_length(bytes.size());
    if (!head) out.body() = {bytes.data(), bytes.size()};
    out.keep_alive(keep_alive);
    watchdog.expire_after(limits.write);
    auto [ec, n] = co_await bhttp::async_write(socket, out, as_result);
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace velmora::http::server_detail
