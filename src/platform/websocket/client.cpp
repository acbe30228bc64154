#include "platform/websocket/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <atomic>
#include <type_traits>

#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/tls/context.hpp"

namespace velmora::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Events the reader may deliver before anyone takes them. Messages wait for room; Pings and Pongs beyond
// this backlog are not delivered (the client has answered the Pings already).
constexpr std::size_t event_backlog = 64;

enum class Frame { Text, Ping, Pong };

bool is_final(EventKind kind) { return kind == EventKind::Close || kind == EventKind::Error || kind == EventKind::End; }

Event final_event(const error_code& ec, const ws::close_reason& reason) {
  if (ec == ws::error::closed) {
    Event event{EventKind::Close, std::string(reason.reason.c_str(), reason.reason.size()), std::nullopt};
    if (reason.code != ws::close_code::none) event.close_code = static_cast<std::uint16_t>(reason.code);
    return event;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Event{EventKind::End, {}, std::nullopt};
  return Event{EventKind::Error, ec.message(), std::nullopt};
}

}  // namespace

class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using EventChannel = asio::experimental::concurrent_channel<void(error_code, Event)>;

  explicit Impl(Strand strand) : strand_(std::move(strand)), events_(strand_, event_backlog), write_lock_(strand_) {}
  virtual ~Impl() = default;

  asio::awaitable<Result<void, std::string>> send(Frame frame, std::string payload) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    if (dropped_) co_return unexpected(std::string("The connection was dropped"));
    auto written = co_await asio::co_spawn(strand_, write(frame, std::move(payload)), asio::use_awaitable);
    co_await leave_strand();
    co_return written;
  }

  void drop() {
    dropped_ = true;
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->events_.close();
      self->close_socket();
    });
  }

  asio::awaitable<std::optional<Event>> next_event(std::chrono::steady_clock::duration timeout) {
    if (finished_) co_return Event{};
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // Both results are looked at: an event that arrived just as the time ran out is still delivered.
    auto [order, receive_error, event, timer_error] =
        co_await asio::experimental::make_parallel_group(events_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await leave_strand();
    (void)order;
    (void)timer_error;
    if (receive_error) {
      if (receive_error == asio::experimental::error::channel_closed) co_return Event{};
      co_return std::nullopt;
    }
    if (is_final(event.kind)) finished_ = true;
    co_return std::move(event);
  }

 protected:
  // A completion from the strand resumes the caller inline, still on the strand; whatever the caller does
  // next (even blocking work) must not hold up the reader.
  static asio::awaitable<void> leave_strand() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  virtual asio::awaitable<Result<void, std::string>> write(Frame frame, std::string payload) = 0;
  virtual void close_socket() = 0;

  Strand strand_;
  EventChannel events_;

 private:
  async::AsyncMutex write_lock_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
};

namespace {

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string resource;
};

template <bool Tls>
class StreamConnection final : public Connection::Impl {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit StreamConnection(Strand strand)
    requires(!Tls)
      : Impl(strand), stream_(strand) {}
  StreamConnection(Strand strand, std::shared_ptr<ssl::context> context)
    requires(Tls)
      : Impl(strand), context_(std::move(context)), stream_(strand, *context_) {}

  // Runs on the strand.
  asio::awaitable<Result<void, std::string>> open(Target target, Options options) {
    tcp::resolver resolver(strand_);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return unexpected(resolve_error.message());

    auto& socket = beast::get_lowest_layer(stream_);
    socket.expires_after(options.handshake_timeout);
    auto [connect_error, endpoint] = co_await socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (connect_error) co_return unexpected(connect_error.message());

    if constexpr (Tls) {
      auto& tls = stream_.next_layer();
      if (auto prepared = tls::prepare_client_connection(tls.native_handle(), target.host); !prepared) {
        co_return unexpected(std::move(prepared.error()));
      }
      socket.expires_after(options.handshake_timeout);
      auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (tls_error) co_return unexpected(tls::describe_failure(tls.native_handle(), tls_error.message()));
    }

    // From here the WebSocket stream keeps its own time limits.
    socket.expires_never();
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.handshake_timeout;
    stream_.set_option(timeouts);
    // The opening handshake carries its own header fields only.
    stream_.set_option(ws::stream_base::decorator([](ws::request_type& request) {
      request.erase(beast::http::field::user_agent);
    }));
    stream_.read_message_max(options.max_message_size);
    // A message goes out as one frame, however large.
    stream_.auto_fragment(false);
    stream_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) {
        events_.try_send(error_code{}, Event{EventKind::Ping, std::string(payload), std::nullopt});
      } else if (kind == ws::frame_type::pong) {
        events_.try_send(error_code{}, Event{EventKind::Pong, std::string(payload), std::nullopt});
      }
    });

    ws::response_type response;
    auto [handshake_error] = co_await stream_.async_handshake(response, target.host_header, target.resource,
                                                              asio::as_tuple(asio::use_awaitable));
    if (handshake_error) {
      if (handshake_error == ws::error::upgrade_declined) {
        co_return unexpected(fmt::format("{} (HTTP status {})", handshake_error.message(), response.result_int()));
      }
      co_return unexpected(handshake_error.message());
    }
    co_return Result<void, std::string>{};
  }

  void start_reader() {
    // The completion handler owns the connection until the reader has ended.
    auto self = std::static_pointer_cast<StreamConnection>(shared_from_this());
    asio::co_spawn(strand_, read_loop(self.get()), [self](const std::exception_ptr& error) {
      if (error) async::report_escaped_exception("websocket reader", error);
    });
  }

 protected:
  asio::awaitable<Result<void, std::string>> write(Frame frame, std::string payload) override {
    error_code ec;
    if (frame == Frame::Text) {
      stream_.text(true);
      auto [write_error, written] = co_await stream_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
      (void)written;
      ec = write_error;
    } else {
      if (payload.size() > ws::ping_data::static_capacity) co_return unexpected(std::string("Control frame payload too long"));
      const ws::ping_data data(payload.data(), payload.size());
      auto [control_error] = frame == Frame::Ping
                                 ? co_await stream_.async_ping(data, asio::as_tuple(asio::use_awaitable))
                                 : co_await stream_.async_pong(data, asio::as_tuple(asio::use_awaitable));
      ec = control_error;
    }
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
  }

  void close_socket() override { beast::get_lowest_layer(stream_).close(); }

 private:
  static asio::awaitable<void> read_loop(StreamConnection* self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_error, size] = co_await self->stream_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      Event event;
      if (read_error) {
        event = final_event(read_error, self->stream_.reason());
      } else {
        event.kind = self->stream_.got_text() ? EventKind::Text : EventKind::Binary;
        event.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      }
      const bool last = is_final(event.kind);
      auto [send_error] = co_await self->events_.async_send(error_code{}, std::move(event),
                                                            asio::as_tuple(asio::use_awaitable));
      // A closed channel means the connection was dropped.
      if (send_error || last) co_return;
    }
  }

  std::shared_ptr<ssl::context> context_;
  ws::stream<Next> stream_;
};

template <bool Tls>
asio::awaitable<Result<std::shared_ptr<Connection::Impl>, std::string>> open_stream(
    std::shared_ptr<StreamConnection<Tls>> connection, Target target,
    Options options, asio::strand<asio::any_io_executor> strand) {
  auto opened = co_await asio::co_spawn(strand, connection->open(std::move(target), options), asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (!opened) {
    connection->drop();
    co_return unexpected(std::move(opened.error()));
  }
  connection->start_reader();
  co_return std::shared_ptr<Connection::Impl>(std::move(connection));
}

}  // namespace

asio::awaitable<Result<Connection, std::string>> Connection::connect(std::string_view url, Options options) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  const bool tls = parsed->scheme_id() == boost::urls::scheme::wss;
  if (!tls && parsed->scheme_id() != boost::urls::scheme::ws) {
    co_return unexpected(fmt::format("Unsupported URL scheme: {}", parsed->scheme()));
  }
  Target target{
      std::string(parsed->host_address()),
      parsed->has_port() ? std::string(parsed->port()) : std::string(tls ? "443" : "80"),
      std::string(parsed->encoded_host_and_port()),
      std::string(parsed->encoded_target()),
  };
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Two statements, not one conditional expression: g++ 12 destroys temporaries of a co_await inside ?: twice.
  std::optional<Result<std::shared_ptr<Impl>, std::string>> opened;
  if (tls) {
    auto context = tls::make_client_context();
    if (!context) co_return unexpected(std::move(context.error()));
    opened.emplace(co_await open_stream<true>(std::make_shared<StreamConnection<true>>(strand, std::move(*context)),
                                              std::move(target), options, strand));
  } else {
    opened.emplace(
        co_await open_stream<false>(std::make_shared<StreamConnection<false>>(strand), std::move(target), options, strand));
  }
  if (!*opened) co_return unexpected(std::move(opened->error()));
  co_return Connection(std::move(**opened));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() { drop(); }

void Connection::drop() {
  if (impl_) std::exchange(impl_, nullptr)->drop();
}

asio::awaitable<std::optional<Event>> Connection::next_event(std::chrono::steady_clock::duration timeout) {
  if (!impl_) co_return Event{};
  auto impl = impl_;
  co_return co_await impl->next_event(timeout);
}

asio::awaitable<Event> Connection::next_event() {
  for (;;) {
    if (auto event = co_await next_event(std::chrono::hours(1))) co_return std::move(*event);
  }
}

asio::awaitable<Result<void, std::string>> Connection::send_text(std::string text) {
  if (!impl_) co_return unexpected(std::string("The connection was dropped"));
  auto impl = impl_;
  co_return co_await impl->send(Frame::Text, std::move(text));
}

asio::awaitable<Result<void, std::string>> Connection::ping(std::string payload) {
  if (!impl_) co_return unexpected(std::string("The connection was dropped"));
  auto impl = impl_;
  co_return co_await impl->send(Frame::Ping, std::move(payload));
}

asio::awaitable<Result<void, std::string>> Connection::pong(std::string payload) {
  if (!impl_) co_return unexpected(std::string("The connection was dropped"));
  auto impl = impl_;
  co_return co_await impl->send(Frame::Pong, std::move(payload));
}

}  // namespace velmora::websocket
