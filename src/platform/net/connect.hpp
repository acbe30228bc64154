#pragma once
// Opening a connection for the HTTP, WebSocket and Docker clients: the name lookup, the TCP connect and the TLS
// and WebSocket opening handshakes, all under one deadline. The deadline is the lowest layer's expiry (set here
// and left in place for the caller to change): a peer that accepts the connection and then says nothing, at any
// step, ends the attempt when the deadline passes, not once per step. Every failure is classified the same way.
// Internal to the clients of platform/; it brings Beast's streams into the sources that include it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <cstdint>
#include <string>

#include "platform/net/failure.hpp"
#include "platform/net/resolve.hpp"
#include "platform/net/stream.hpp"
#include "platform/result.hpp"

namespace velmora::net {

struct Destination {
  std::string host;  // a name, or an address without brackets
  std::uint16_t port = 0;
};

// The WebSocket opening handshake's request.
struct Upgrade {
  std::string host_header;  // "host[:port]" as the address gave it
  std::string resource;     // path and query, as written
};

using TlsStream = boost::beast::ssl_stream<TcpStream>;
using GenericStream = boost::beast::basic_stream<boost::asio::generic::stream_protocol, boost::asio::any_io_executor>;

// The failure of a step from its error: a time-out when the stream's expiry broke it off or the deadline has
// passed, whichever error the broken-off operation reports; the step's own kind otherwise.
Failure classify(Failure::Kind step, const boost::system::error_code& error, Clock::time_point deadline);

// Each runs on the stream's executor; the stream is new (never connected).
boost::asio::awaitable<Result<void, Failure>> open(TcpStream& stream, const Destination& to, Clock::time_point deadline);
// Also checks the peer's certificate against `to.host` (platform/tls).
boost::asio::awaitable<Result<void, Failure>> open(TlsStream& stream, const Destination& to, Clock::time_point deadline);
// The WebSocket stream's own options (its handshake decorator, its time-outs after the opening) are the caller's;
// its own handshake time-out is set aside while the deadline governs.
boost::asio::awaitable<Result<void, Failure>> open(boost::beast::websocket::stream<TcpStream>& stream,
                                                   const Destination& to, const Upgrade& upgrade,
                                                   Clock::time_point deadline);
boost::asio::awaitable<Result<void, Failure>> open(boost::beast::websocket::stream<TlsStream>& stream,
                                                   const Destination& to, const Upgrade& upgrade,
                                                   Clock::time_point deadline);
// A stream of any protocol (a Unix socket's or TCP's) connected over TCP; gives the protocol it connected with.
boost::asio::awaitable<Result<boost::asio::generic::stream_protocol, Failure>> open(GenericStream& stream,
                                                                                    const Destination& to,
                                                                                    Clock::time_point deadline);

}  // namespace velmora::net
