/*
 * Opens connections in layers: each overload opens the layer below it and then runs its own
 * handshake. Every step shares the one deadline, which is set as the TCP stream's expiry. A failed
 * step returns at once, and its error goes through classify, which turns Beast's timeout, or any
 * error reported at or after the deadline, into a timeout failure. The generic-stream overload
 * tries each resolved endpoint in turn and returns the protocol of the one that connected.
 */
#include "platform/net/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "platform/async/as_result.hpp"
#include "platform/tls/context.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using Kind = Failure::Kind;

using async::as_result;

// Prepares the TLS session for the host and port before the handshake; a failure here is tls_setup
// and returns before any handshake bytes are sent.
asio::awaitable<Result<void, Failure>> handshake_tls(TlsStream& stream, const Destination& to,
                                                     Clock::time_point deadline) {
  if (auto prepared = tls::prepare_client_connection(stream.native_handle(), to.host, std::to_string(to.port));
      !prepared) {
    co_return unexpected(Failure{Kind::tls_setup, std::move(prepared.error())});
  }
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_result);
  if (!error) co_return Result<void, Failure>{};
  auto failure = classify(Kind::tls, error, deadline);
  // Only a genuine TLS failure gets the TLS layer's description; a timeout keeps the error's own
  // message.
  if (failure.kind == Kind::tls) failure.detail = tls::describe_failure(stream.native_handle(), failure.detail);
  co_return unexpected(std::move(failure));
}

template <typename Next>
asio::awaitable<Result<void, Failure>> handshake_websocket(ws::stream<Next>& stream, const Upgrade& upgrade,
                                                           Clock::time_point deadline) {
  // kept holds the caller's time-outs so they can be put back after the handshake, whether it
  // succeeds or fails.
  ws::stream_base::timeout kept;
  stream.get_option(kept);
  auto governed = kept;
  // With Beast's own handshake timer off, only the stream's expiry, the deadline, can break off
  // the handshake.
  governed.handshake_timeout = ws::stream_base::none();
  stream.set_option(governed);
  ws::response_type response;
  auto [error] = co_await stream.async_handshake(response, upgrade.host_header, upgrade.resource, as_result);
  stream.set_option(kept);
  if (!error) co_return Result<void, Failure>{};
  auto failure = classify(Kind::handshake, error, deadline);
  // When the server declines the upgrade, its HTTP status is kept with the failure.
  if (error == ws::error::upgrade_declined) failure.status = response.result_int();
  co_return unexpected(std::move(failure));
}

}  // namespace

Failure classify(Failure::Kind step, const boost::system::error_code& error, Clock::time_point deadline) {
  // Example: a refused connect one second before the deadline keeps the step's kind; the same
  // error at or after the deadline counts as a timeout.
  const bool late = error == beast::error::timeout || Clock::now() >= deadline;
  return Failure{late ? Kind::timeout : step, error.message(), 0, error};
}

asio::awaitable<Result<void, Failure>> open(TcpStream& stream, const Destination& to, Clock::time_point deadline) {
  // Set before the lookup, so this one expiry also covers the connect and every later handshake on
  // this stream.
  stream.expires_at(deadline);
  auto endpoints = co_await resolve(to.host, to.port, deadline);
  if (!endpoints) co_return unexpected(std::move(endpoints).error());
  // Connecting over the range tries each endpoint in turn; the endpoint it settled on is not
  // needed.
  auto [error, endpoint] = co_await stream.async_connect(*endpoints, as_result);
  (void)endpoint;
  if (error) co_return unexpected(classify(Kind::connect, error, deadline));
  co_return Result<void, Failure>{};
}

asio::awaitable<Result<void, Failure>> open(TlsStream& stream, const Destination& to, Clock::time_point deadline) {
  // get_lowest_layer reaches the TCP stream beneath TLS, so the deadline becomes that stream's
  // expiry.
  auto connected = co_await open(beast::get_lowest_layer(stream), to, deadline);
  if (!connected) co_return connected;
  co_return co_await handshake_tls(stream, to, deadline);
}

asio::awaitable<Result<void, Failure>> open(ws::stream<TcpStream>& stream, const Destination& to,
                                            const Upgrade& upgrade, Clock::time_point deadline) {
  auto connected = co_await open(stream.next_layer(), to, deadline);
  if (!connected) co_return connected;
  co_return co_await handshake_websocket(stream, upgrade, deadline);
}

asio::awaitable<Result<void, Failure>> open(ws::stream<TlsStream>& stream, const Destination& to,
                                            const Upgrade& upgrade, Clock::time_point deadline) {
  // The TLS overload runs the TCP connect and the TLS handshake before the WebSocket handshake
  // starts.
  auto connected = co_await open(stream.next_layer(), to, deadline);
  if (!connected) co_return connected;
  co_return co_await handshake_websocket(stream, upgrade, deadline);
}

asio::awaitable<Result<asio::generic::stream_protocol, Failure>> open(GenericStream& stream, const Destination& to,
                                                                      Clock::time_point deadline) {
  stream.expires_at(deadline);
  auto endpoints = co_await resolve(to.host, to.port, deadline);
  if (!endpoints) co_return unexpected(std::move(endpoints).error());
  // Starts as host_not_found, so an empty endpoint list is reported as that.
  boost::system::error_code error = asio::error::host_not_found;
  for (const auto& entry : *endpoints) {
    // Closes any socket a failed attempt left open, so the next connect opens one for that
    // endpoint's protocol.
    stream.close();
    const asio::generic::stream_protocol::endpoint target(entry);
    std::tie(error) = co_await stream.async_connect(target, as_result);
    if (!error) co_return target.protocol();
    // A timeout or a passed deadline stops the loop; the remaining endpoints are not tried.
    if (error == beast::error::timeout || Clock::now() >= deadline) break;
  }
  co_return unexpected(classify(Kind::connect, error, deadline));
}

}  // namespace velmora::net
