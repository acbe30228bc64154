// The one reading of a lower layer's error as the kind of a link's failure.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "platform/websocket/connection_impl.hpp"

namespace velmora::websocket::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Whether the error says the connection is gone: the peer closed it (with or without a Close frame, or before
// its side of a handshake), reset it, or this side closed the socket.
bool connection_gone(const boost::system::error_code& error) {
  return error == asio::error::eof || error == beast::http::error::end_of_stream ||
         error == asio::ssl::error::stream_truncated || error == beast::websocket::error::closed ||
         error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::broken_pipe || error == asio::error::not_connected || error == asio::error::shut_down ||
         error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

}  // namespace

FailureKind kind_of(const boost::system::error_code& error, FailureKind otherwise) {
  if (error == beast::error::timeout) return FailureKind::timed_out;
  if (connection_gone(error)) return FailureKind::closed;
  return otherwise;
}

Failure opening_failure(const net::Failure& failure) {
  using Step = net::Failure::Kind;
  switch (failure.kind) {
    case Step::timeout: return Failure{FailureKind::timed_out, "The connection was not open within its time limit"};
    case Step::resolve: return Failure{FailureKind::resolve, failure.detail};
    case Step::connect: return Failure{FailureKind::refused, failure.detail};
    case Step::tls_setup: return Failure{FailureKind::tls, failure.detail};
    case Step::tls: return Failure{kind_of(failure.error, FailureKind::tls), failure.detail};
    case Step::handshake: break;
  }
  if (failure.status != 0) {
    return Failure{FailureKind::declined, fmt::format("{} (HTTP status {})", failure.detail, failure.status),
                   failure.status};
  }
  return Failure{kind_of(failure.error, FailureKind::handshake), failure.detail};
}

}  // namespace velmora::websocket::detail
