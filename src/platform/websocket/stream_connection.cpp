#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/net/connect.hpp"
#include "platform/tls/context.hpp"
#include "platform/websocket/connection_impl.hpp"

namespace velmora::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Event final_event(const error_code& ec, const ws::close_reason& reason) {
  if (ec == ws::error::closed) {
    Event event{EventKind::Close, std::string(reason.reason.c_str(), reason.reason.size()), std::nullopt};
    if (reason.code != ws::close_code::none) event.close_code = static_cast<std::uint16_t>(reason.code);
    return event;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Event{EventKind::End, {}, std::nullopt};
  return Event{EventKind::Error, ec.message(), std::nullopt};
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string host_header;
  std::string resource;
};

template <bool Tls>
class StreamConnection final : public Connection::Impl {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<net::TcpStream>, net::TcpStream>;

  explicit StreamConnection(Strand strand) requires(!Tls) : Impl(strand), stream_(strand) {}
  StreamConnection(Strand strand, std::shared_ptr<ssl::context> context) requires(Tls)
      : Impl(strand), context_(std::move(context)), stream_(strand, *context_) {}

  // Runs on the strand: the whole opening, under the one deadline of Options::handshake_timeout.
  asio::awaitable<Result<void, Failure>> open(Target target, Options options) {
    const auto deadline = net::Clock::now() + options.handshake_timeout;
    // The closing handshake keeps the opening's time limit.
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.handshake_timeout;
    stream_.set_option(timeouts);
    // The opening handshake carries its own header fields only.
    stream_.set_option(
        ws::stream_base::decorator([](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
    stream_.read_message_max(options.max_message_size);
    stream_.write_buffer_bytes(options.write_buffer_bytes);
    write_timeout_ = options.write_timeout;
    // A message goes out as one frame, however large.
    stream_.auto_fragment(false);
    stream_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) {
        // Beast writes the Pong as soon as this returns, inside the read that is under way.
        ping_seen_at_ = net::Clock::now();
        deliver_control(Event{EventKind::Ping, std::string(payload), std::nullopt});
      } else if (kind == ws::frame_type::pong) {
        deliver_control(Event{EventKind::Pong, std::string(payload), std::nullopt});
      }
    });

    const net::Destination to{target.host, target.port};
    const net::Upgrade upgrade{target.host_header, target.resource};
    auto opened = co_await net::open(stream_, to, upgrade, deadline);
    if (!opened) co_return unexpected(detail::opening_failure(opened.error()));
    auto& socket = beast::get_lowest_layer(stream_);
    // From here the WebSocket stream keeps its own time limits.
    socket.expires_never();
    // Every message goes out whole in one write (a burst is corked), so nothing is gained by holding back a
    // short segment until the last one is acknowledged, only a delay for a lone small frame.
    error_code ignored;
    socket.socket().set_option(tcp::no_delay(true), ignored);
    co_return Result<void, Failure>{};
  }

  void start_reader() {
    // The completion handler owns the connection until the reader has ended.
    auto self = std::static_pointer_cast<StreamConnection>(shared_from_this());
    asio::co_spawn(strand_, read_loop(self.get()), [self](const std::exception_ptr& error) {
      if (!error) return;
      async::report_escaped_exception("websocket reader", error);
      // Whoever waits for the next event learns that none will come.
      self->deliver_failure(error);
    });
  }

 protected:
  asio::awaitable<error_code> write(detail::Outgoing outgoing) override {
    if (outgoing.frame == detail::Frame::Text) {
      stream_.text(true);
      for (const auto& text : outgoing.texts) {
        auto [write_error, written] =
            co_await stream_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_error) co_return write_error;
      }
      co_return error_code{};
    }
    const ws::ping_data data(outgoing.payload.data(), outgoing.payload.size());
    if (outgoing.frame == detail::Frame::Ping) {
      auto [ping_error] = co_await stream_.async_ping(data, asio::as_tuple(asio::use_awaitable));
      co_return ping_error;
    }
    auto [pong_error] = co_await stream_.async_pong(data, asio::as_tuple(asio::use_awaitable));
    co_return pong_error;
  }

  void set_corked(bool corked) override {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open()) return;
    const int value = corked ? 1 : 0;
    // Best effort: without the cork the frames still go out, only in more packets.
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
  }

  void close_socket() override { beast::get_lowest_layer(stream_).close(); }
  net::TcpStream& lowest() override { return beast::get_lowest_layer(stream_); }

 private:
  // Each message is read into one string. A small one is copied out and the string kept for the next, so a
  // stream of small messages costs the reader no allocation of its own; a larger one leaves with its string,
  // and the reader holds nothing of it.
  static asio::awaitable<void> read_loop(StreamConnection* self) {
    std::string message;
    for (;;) {
      message.clear();
      auto into = asio::dynamic_buffer(message);
      auto [read_error, size] = co_await self->stream_.async_read(into, asio::as_tuple(asio::use_awaitable));
      (void)size;
      Event event;
      if (read_error) {
        event = final_event(read_error, self->stream_.reason());
        event.pong_failed = event.kind == EventKind::Error && self->pong_unwritten();
      } else {
        event.kind = self->stream_.got_text() ? EventKind::Text : EventKind::Binary;
        if (message.capacity() > KEPT_READ_BUFFER) {
          event.data = std::exchange(message, std::string());
        } else {
          event.data = message;
        }
        self->read_buffer_capacity_.store(message.capacity(), std::memory_order_relaxed);
      }
      // False after the last event, or once the connection was dropped.
      const bool delivered = co_await self->deliver(std::move(event));
      if (!delivered) co_return;
    }
  }

  // Whether the read broke off at the Pong for the last Ping: no byte went out since that Ping arrived. (A write
  // of the owner's that went out first, while the Pong waited its turn, makes a failed Pong count as a failed read.)
  bool pong_unwritten() {
    return ping_seen_at_ && beast::get_lowest_layer(stream_).rate_policy().last_write() < *ping_seen_at_;
  }

  std::shared_ptr<ssl::context> context_;
  ws::stream<Next> stream_;
  std::optional<net::Clock::time_point> ping_seen_at_;
};

template <bool Tls>
asio::awaitable<Result<std::shared_ptr<Connection::Impl>, Failure>> open_stream(
    std::shared_ptr<StreamConnection<Tls>> connection, Target target, Options options,
    asio::strand<asio::any_io_executor> strand) {
  auto opened = co_await async::run_on(strand, connection->open(std::move(target), options));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (!opened) {
    connection->drop();
    co_return unexpected(std::move(opened.error()));
  }
  connection->start_reader();
  co_return std::shared_ptr<Connection::Impl>(std::move(connection));
}

}  // namespace

asio::awaitable<Result<Connection, Failure>> Connection::connect(std::string_view url, Options options) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return unexpected(Failure{FailureKind::address, fmt::format("Invalid URL: {}", parsed.error().message())});
  }
  const bool tls = parsed->scheme_id() == boost::urls::scheme::wss;
  if (!tls && parsed->scheme_id() != boost::urls::scheme::ws) {
    co_return unexpected(Failure{FailureKind::address, fmt::format("Unsupported URL scheme: {}", parsed->scheme())});
  }
  Target target{
      std::string(parsed->host_address()),
      parsed->has_port() ? parsed->port_number() : std::uint16_t(tls ? 443 : 80),
      std::string(parsed->encoded_host_and_port()),
      std::string(parsed->encoded_target()),
  };
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // g++ 12 coroutine rule: see src/platform/README.md
  std::optional<Result<std::shared_ptr<Impl>, Failure>> opened;
  if (tls) {
    auto context = tls::client_context();
    if (!context) co_return unexpected(Failure{FailureKind::tls, std::move(context.error())});
    opened.emplace(co_await open_stream<true>(std::make_shared<StreamConnection<true>>(strand, std::move(*context)),
                                              std::move(target), options, strand));
  } else {
    opened.emplace(co_await open_stream<false>(std::make_shared<StreamConnection<false>>(strand), std::move(target),
                                               options, strand));
  }
  if (!*opened) co_return unexpected(std::move(opened->error()));
  co_return Connection(std::move(**opened));
}

}  // namespace velmora::websocket
