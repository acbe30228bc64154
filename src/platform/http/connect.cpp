// Opening a connection for a request: the lookup, the TCP connect and, for "https", the TLS handshake, all on the
// connection's strand and within the stall bound.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "platform/async/run_on.hpp"
#include "platform/http/client_core.hpp"
#include "platform/net/connect.hpp"
#include "platform/tls/context.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using detail::Clock;
using detail::ConnectionPtr;

namespace {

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
  detail::client_log.trace("connected to {}", connection.origin);
  co_return Result<void, Error>{};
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

}  // namespace velmora::http
