#include "platform/websocket/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <type_traits>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/stall_watch.hpp"
#include "platform/net/stream.hpp"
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

// What one send writes: text messages (one or a burst), or one control frame with its payload.
struct Outgoing {
  Frame frame = Frame::Text;
  std::vector<std::string> texts;
  std::string payload;
};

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

  explicit Impl(Strand strand) : strand_(std::move(strand)), events_(event_backlog), write_lock_(strand_) {}
  virtual ~Impl() = default;

  asio::awaitable<Result<void, std::string>> send(Outgoing outgoing) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    if (dropped_) co_return unexpected(std::string("The connection was dropped"));
    auto written = co_await async::run_on(strand_, write_bounded(std::move(outgoing)));
    co_await leave_strand();
    co_return written;
  }

  void drop() {
    dropped_ = true;
    events_.close();
    asio::dispatch(strand_, [self = shared_from_this()] { self->close_socket(); });
  }

  bool has_event() const { return finished_ || events_.ready(); }
  void watch_events(std::shared_ptr<async::Signal> wakeup) const { events_.observe(std::move(wakeup)); }
  void unwatch_events(const std::shared_ptr<async::Signal>& wakeup) const { events_.unobserve(wakeup); }

  asio::awaitable<std::optional<Event>> next_event(std::chrono::steady_clock::duration timeout) {
    if (finished_) co_return Event{};
    auto received = co_await events_.receive_for(timeout);
    using Status = async::Received<Event>::Status;
    if (received.status == Status::timed_out) co_return std::nullopt;
    if (received.status == Status::ended) {
      finished_ = true;
      co_return Event{};
    }
    if (is_final(received.item->kind)) finished_ = true;
    co_return std::move(received.item);
  }

 protected:
  // A completion from the strand resumes the caller inline, still on the strand; whatever the caller does
  // next (even blocking work) must not hold up the reader.
  static asio::awaitable<void> leave_strand() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // Runs on the strand.
  virtual asio::awaitable<error_code> write(Outgoing outgoing) = 0;
  virtual void close_socket() = 0;
  virtual net::TcpStream& lowest() = 0;
  virtual void set_corked(bool corked) = 0;

  // What the reader (and Beast's control callback) hands over. The last event goes in whatever the backlog.
  void deliver_control(Event event) { events_.try_send(std::move(event)); }
  asio::awaitable<bool> deliver(Event event) {
    if (is_final(event.kind)) {
      events_.close_with(std::move(event));
      co_return false;
    }
    co_return co_await events_.send(std::move(event));
  }
  void deliver_failure(const std::exception_ptr& error) {
    events_.close_with(Event{EventKind::Error, async::describe(error), std::nullopt});
  }

  Strand strand_;
  std::chrono::milliseconds write_timeout_{WRITE_PROGRESS_TIMEOUT};

 private:
  // Runs on the strand: the write under its progress bound, which breaks the connection when it runs out.
  asio::awaitable<Result<void, std::string>> write_bounded(Outgoing outgoing) {
    if (outgoing.frame != Frame::Text && outgoing.payload.size() > ws::ping_data::static_capacity) {
      co_return unexpected(std::string("Control frame payload too long"));
    }
    const net::StallWatch stall(lowest(), write_timeout_, net::StallWatch::Direction::write);
    const bool burst = outgoing.frame == Frame::Text && outgoing.texts.size() > 1;
    if (burst) set_corked(true);
    const auto ec = co_await write(std::move(outgoing));
    if (burst) set_corked(false);
    if (stall.fired()) co_return unexpected(std::string("The write timed out"));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
  }

  async::BoundedQueue<Event> events_;
  async::AsyncMutex write_lock_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
};

namespace {

// The error text of a failed opening: the lower layer's own, with the refusing status of a declined upgrade.
std::string describe(const net::Failure& failure) {
  if (failure.kind == net::Failure::Kind::timeout) return "The connection was not open within its time limit";
  if (failure.status != 0) return fmt::format("{} (HTTP status {})", failure.detail, failure.status);
  return failure.detail;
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

  explicit StreamConnection(Strand strand)
    requires(!Tls)
      : Impl(strand), stream_(strand) {}
  StreamConnection(Strand strand, std::shared_ptr<ssl::context> context)
    requires(Tls)
      : Impl(strand), context_(std::move(context)), stream_(strand, *context_) {}

  // Runs on the strand: the whole opening, under the one deadline of Options::handshake_timeout.
  asio::awaitable<Result<void, std::string>> open(Target target, Options options) {
    const auto deadline = net::Clock::now() + options.handshake_timeout;
    // The closing handshake keeps the opening's time limit.
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.handshake_timeout;
    stream_.set_option(timeouts);
    // The opening handshake carries its own header fields only.
    stream_.set_option(ws::stream_base::decorator([](ws::request_type& request) {
      request.erase(beast::http::field::user_agent);
    }));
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
    if (!opened) co_return unexpected(describe(opened.error()));
    auto& socket = beast::get_lowest_layer(stream_);
    // From here the WebSocket stream keeps its own time limits.
    socket.expires_never();
    // Every message goes out whole in one write (a burst is corked), so nothing is gained by holding back a
    // short segment until the last one is acknowledged, only a delay for a lone small frame.
    error_code ignored;
    socket.socket().set_option(tcp::no_delay(true), ignored);
    co_return Result<void, std::string>{};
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
  asio::awaitable<error_code> write(Outgoing outgoing) override {
    if (outgoing.frame == Frame::Text) {
      stream_.text(true);
      for (const auto& text : outgoing.texts) {
        auto [write_error, written] = co_await stream_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_error) co_return write_error;
      }
      co_return error_code{};
    }
    const ws::ping_data data(outgoing.payload.data(), outgoing.payload.size());
    auto [control_error] = outgoing.frame == Frame::Ping
                               ? co_await stream_.async_ping(data, asio::as_tuple(asio::use_awaitable))
                               : co_await stream_.async_pong(data, asio::as_tuple(asio::use_awaitable));
    co_return control_error;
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
  static asio::awaitable<void> read_loop(StreamConnection* self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_error, size] = co_await self->stream_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      Event event;
      if (read_error) {
        event = final_event(read_error, self->stream_.reason());
        event.pong_failed = event.kind == EventKind::Error && self->pong_unwritten();
      } else {
        event.kind = self->stream_.got_text() ? EventKind::Text : EventKind::Binary;
        event.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      }
      // False after the last event, or once the connection was dropped.
      if (!co_await self->deliver(std::move(event))) co_return;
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
asio::awaitable<Result<std::shared_ptr<Connection::Impl>, std::string>> open_stream(
    std::shared_ptr<StreamConnection<Tls>> connection, Target target,
    Options options, asio::strand<asio::any_io_executor> strand) {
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

asio::awaitable<Result<Connection, std::string>> Connection::connect(std::string_view url, Options options) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  const bool tls = parsed->scheme_id() == boost::urls::scheme::wss;
  if (!tls && parsed->scheme_id() != boost::urls::scheme::ws) {
    co_return unexpected(fmt::format("Unsupported URL scheme: {}", parsed->scheme()));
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
  std::optional<Result<std::shared_ptr<Impl>, std::string>> opened;
  if (tls) {
    auto context = tls::client_context();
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

bool Connection::has_event() const { return !impl_ || impl_->has_event(); }

void Connection::watch_events(std::shared_ptr<async::Signal> wakeup) const {
  if (impl_) impl_->watch_events(std::move(wakeup));
}

void Connection::unwatch_events(const std::shared_ptr<async::Signal>& wakeup) const {
  if (impl_) impl_->unwatch_events(wakeup);
}

asio::awaitable<Event> Connection::next_event() {
  for (;;) {
    if (auto event = co_await next_event(std::chrono::hours(1))) co_return std::move(*event);
  }
}

namespace {
asio::awaitable<Result<void, std::string>> send_via(std::shared_ptr<Connection::Impl> impl, Outgoing outgoing) {
  if (!impl) co_return unexpected(std::string("The connection was dropped"));
  co_return co_await impl->send(std::move(outgoing));
}
}  // namespace

asio::awaitable<Result<void, std::string>> Connection::send_text(std::string text) {
  Outgoing outgoing{Frame::Text, {}, {}};
  outgoing.texts.push_back(std::move(text));
  return send_via(impl_, std::move(outgoing));
}

asio::awaitable<Result<void, std::string>> Connection::send_texts(std::vector<std::string> texts) {
  return send_via(impl_, Outgoing{Frame::Text, std::move(texts), {}});
}

asio::awaitable<Result<void, std::string>> Connection::ping(std::string payload) {
  return send_via(impl_, Outgoing{Frame::Ping, {}, std::move(payload)});
}

asio::awaitable<Result<void, std::string>> Connection::pong(std::string payload) {
  return send_via(impl_, Outgoing{Frame::Pong, {}, std::move(payload)});
}

}  // namespace velmora::websocket
