#pragma once
// Inside a connection: what both halves of the client share. The facade in client.cpp hands sends and waits to
// Connection::Impl; stream_connection.cpp opens the socket, runs the reader and writes the frames.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/net/failure.hpp"
#include "platform/net/stall_watch.hpp"
#include "platform/net/stream.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::websocket {
namespace detail {

// Events the reader may deliver before anyone takes them. Messages wait for room; Pings and Pongs beyond
// this backlog are not delivered (the client has answered the Pings already).
inline constexpr std::size_t EVENT_BACKLOG = 64;

enum class Frame { Text, Ping, Pong };

// What one send writes: text messages (one or a burst), or one control frame with its payload.
struct Outgoing {
  Frame frame = Frame::Text;
  std::vector<std::string> texts;
  std::string payload;
};

inline bool is_final(EventKind kind) {
  return kind == EventKind::Close || kind == EventKind::Error || kind == EventKind::End;
}

// The kind of a failure that the lower layer reported as `error`: a time-out, a connection that is gone, or
// `otherwise` (failure.cpp).
FailureKind kind_of(const boost::system::error_code& error, FailureKind otherwise);
// The failure of an opening from the step that failed.
Failure opening_failure(const net::Failure& failure);

inline Failure dropped_failure() { return Failure{FailureKind::closed, "The connection was dropped"}; }

}  // namespace detail

class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit Impl(Strand strand) : strand_(std::move(strand)), events_(detail::EVENT_BACKLOG), write_lock_(strand_) {}
  virtual ~Impl() = default;

  boost::asio::awaitable<Result<void, Failure>> send(detail::Outgoing outgoing) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    if (dropped_) co_return unexpected(detail::dropped_failure());
    auto written = co_await async::run_on(strand_, write_bounded(std::move(outgoing)));
    co_await leave_strand();
    co_return written;
  }

  void drop() {
    dropped_ = true;
    events_.close();
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->close_socket(); });
  }

  bool has_event() const { return finished_ || events_.ready(); }
  std::size_t read_buffer_capacity() const { return read_buffer_capacity_.load(std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point last_received() { return lowest().rate_policy().last_read(); }
  void watch_events(std::shared_ptr<async::Signal> wakeup) const { events_.observe(std::move(wakeup)); }
  void unwatch_events(const std::shared_ptr<async::Signal>& wakeup) const { events_.unobserve(wakeup); }

  boost::asio::awaitable<std::optional<Event>> next_event(std::chrono::steady_clock::duration timeout) {
    if (finished_) co_return Event{};
    auto received = co_await events_.receive_for(timeout);
    using Status = async::Received<Event>::Status;
    if (received.status == Status::timed_out) co_return std::nullopt;
    if (received.status == Status::ended) {
      finished_ = true;
      co_return Event{};
    }
    if (detail::is_final(received.item->kind)) finished_ = true;
    co_return std::move(received.item);
  }

 protected:
  // A completion from the strand resumes the caller inline, still on the strand; whatever the caller does
  // next (even blocking work) must not hold up the reader.
  static boost::asio::awaitable<void> leave_strand() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  // Runs on the strand.
  virtual boost::asio::awaitable<boost::system::error_code> write(detail::Outgoing outgoing) = 0;
  virtual void close_socket() = 0;
  virtual net::TcpStream& lowest() = 0;
  virtual void set_corked(bool corked) = 0;

  // What the reader (and Beast's control callback) hands over. The last event goes in whatever the backlog.
  void deliver_control(Event event) { events_.try_send(std::move(event)); }
  boost::asio::awaitable<bool> deliver(Event event) {
    if (detail::is_final(event.kind)) {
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
  // Written by the reader after each message; read from any thread.
  std::atomic<std::size_t> read_buffer_capacity_{0};

 private:
  // Runs on the strand: the write under its progress bound, which breaks the connection when it runs out.
  boost::asio::awaitable<Result<void, Failure>> write_bounded(detail::Outgoing outgoing) {
    if (outgoing.frame != detail::Frame::Text &&
        outgoing.payload.size() > boost::beast::websocket::ping_data::static_capacity) {
      co_return unexpected(Failure{FailureKind::oversized, "Control frame payload too long"});
    }
    const net::StallWatch stall(lowest(), write_timeout_, net::StallWatch::Direction::write);
    const bool burst = outgoing.frame == detail::Frame::Text && outgoing.texts.size() > 1;
    if (burst) set_corked(true);
    const auto ec = co_await write(std::move(outgoing));
    if (burst) set_corked(false);
    if (stall.fired()) co_return unexpected(Failure{FailureKind::timed_out, "The write timed out"});
    // A failed write leaves the connection broken, whatever the error.
    if (ec) co_return unexpected(Failure{detail::kind_of(ec, FailureKind::closed), ec.message()});
    co_return Result<void, Failure>{};
  }

  async::BoundedQueue<Event> events_;
  async::AsyncMutex write_lock_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace velmora::websocket
