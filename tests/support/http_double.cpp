/*
 * Runs a scripted HTTP or HTTPS server on loopback with one Boost.Asio thread. An accept coroutine
 * spawns a coroutine per connection, which reads requests with Beast, passes each to answer() and
 * writes back the Reply it returns. Routes, recorded requests and connection counters live in the
 * owner under one mutex and are read from the test's thread. The condition variable is notified on
 * every request and every closed connection, so both kinds of wait wake. Destroying the double
 * stops the io_context and joins its thread.
 */
#include "support/http_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Header names compare case-insensitively, so header("content-type") finds "Content-Type".
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

struct HttpDouble::Impl {
  explicit Impl(HttpDouble& owner) : owner(owner), acceptor(io) {}

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Removes Beast's default body size limit so large request bodies are read in full.
      parser.body_limit(boost::none);
      // The buffer outlives each request, so bytes of the next request already read on a
      // keep-alive connection are not lost.
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_result);
      if (ec) co_return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Routes match on the path without the query, so "/a?x=1" reaches the route for "/a".
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message.base())
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      Reply reply = owner.answer(request);
      // A dropped request gets no reply at all, and the connection is then shut down by converse.
      if (reply.drop) co_return;
      if (reply.never) {
        // Hold the connection until the client gives up or the double stops.
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), as_result);
        co_return;
      }
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), message.version()};
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      // For HEAD the body is cleared but Content-Length still announces the size of the body that
      // GET would get.
      if (message.method() == bhttp::verb::head) {
        response.body().clear();
        response.content_length(reply.body.size());
      } else if (reply.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      // The connection stays open only if the client asked for that and the reply does not ask to
      // close.
      response.keep_alive(message.keep_alive() && !reply.close);
      auto [write_ec, written] = co_await bhttp::async_write(stream, response, as_result);
      // "hang_up" ends the connection after this one response even when keep-alive was agreed.
      if (write_ec || !response.keep_alive() || reply.hang_up) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    co_await converse(std::move(socket));
    {
      std::lock_guard lock(owner.mutex_);
      ++owner.closed_;
    }
    // Notified outside the lock, so woken waiters can take the mutex at once.
    owner.arrived_.notify_all();
  }

  // Returns once the connection's socket is closed.
  asio::awaitable<void> converse(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      beast::error_code ignored;
      // Sends a FIN so the client sees end of stream; the socket itself closes when the stream
      // leaves scope.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
    if (ec) co_return;
    co_await serve(stream);
    co_await stream.async_shutdown(as_result);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      // Accepting fails once the io_context stops or the acceptor closes, which ends the loop.
      if (ec) co_return;
      {
        std::lock_guard lock(owner.mutex_);
        ++owner.connections_;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  HttpDouble& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
};

HttpDouble::HttpDouble(HttpDoubleOptions options) : impl_(std::make_unique<Impl>(*this)) {
  if (options.tls) {
    tls_ = true;
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.tls->certificate.string());
    impl_->tls->use_private_key_file(options.tls->key.string(), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is spawned before run() starts, so the io_context has work and does not return
  // at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpDouble::~HttpDouble() {
  // After stop no coroutine resumes, and joining ensures none touches the owner during
  // destruction.
  impl_->io.stop();
  impl_->thread.join();
}

std::string HttpDouble::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpDouble::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void HttpDouble::route(const std::string& method, const std::string& path, Reply reply) {
  route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void HttpDouble::set_never_answer(bool never) {
  std::lock_guard lock(mutex_);
  never_ = never;
}

// Records every request, routed or not. The handler is copied under the lock and called outside
// it, so a handler may call route() or requests() without deadlock.
Reply HttpDouble::answer(const RecordedRequest& request) {
  Handler handler;
  bool never = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    never = never_;
    auto found = routes_.find({request.method, request.path});
    if (found != routes_.end()) handler = found->second;
  }
  arrived_.notify_all();
  // set_never_answer holds every request, whatever its route.
  if (never) {
    Reply held;
    held.never = true;
    return held;
  }
  // A request with no route for its method and path gets a 404.
  if (!handler) return Reply::with(404);
  return handler(request);
}

std::vector<RecordedRequest> HttpDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpDouble::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpDouble::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool HttpDouble::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

}  // namespace velmora::testing
