/*
 * Forwards each Connection call to its shared Impl, and gives set answers once impl_ is empty,
 * that is after drop() or a move. On an empty connection, waits give End, has_event is true so
 * that no waiter blocks, and sends fail as closed. Each call that suspends holds its own copy of
 * the shared_ptr, so the Impl lives until the call ends even if the Connection is dropped or moved
 * meanwhile.
 */
#include "platform/websocket/client.hpp"

#include <utility>

#include "platform/websocket/connection_impl.hpp"

namespace velmora::websocket {
namespace {

namespace asio = boost::asio;

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
// The current Impl is dropped, closing its socket, before the other one is taken over.
// Self-assignment is skipped so that a connection never drops itself.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() { drop(); }

void Connection::drop() {
  // std::exchange empties impl_ before Impl::drop runs, so a second drop() or the destructor after
  // drop() does nothing.
  if (impl_) std::exchange(impl_, nullptr)->drop();
}

asio::awaitable<std::optional<Event>> Connection::next_event(std::chrono::steady_clock::duration timeout) {
  if (!impl_) co_return Event{};
  auto impl = impl_;
  co_return co_await impl->next_event(timeout);
}

std::size_t Connection::read_buffer_capacity() const { return impl_ ? impl_->read_buffer_capacity() : 0; }

std::chrono::steady_clock::time_point Connection::last_received() const {
  return impl_ ? impl_->last_received() : std::chrono::steady_clock::time_point{};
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
    // The one-hour limit only bounds each single wait. A wait that runs out gives no value and is
    // started again, and no event is lost.
    auto event = co_await next_event(std::chrono::hours(1));
    if (event) co_return std::move(*event);
  }
}

namespace {
// Takes the shared_ptr by value, so the coroutine keeps the Impl alive through the write even if
// the Connection is dropped meanwhile.
asio::awaitable<Result<void, Failure>> send_via(std::shared_ptr<Connection::Impl> impl, detail::Outgoing outgoing) {
  if (!impl) co_return unexpected(detail::dropped_failure());
  co_return co_await impl->send(std::move(outgoing));
}
}  // namespace

asio::awaitable<Result<void, Failure>> Connection::send_text(std::string text) {
  detail::Outgoing outgoing{detail::Frame::Text, {}, {}};
  outgoing.texts.push_back(std::move(text));
  return send_via(impl_, std::move(outgoing));
}

asio::awaitable<Result<void, Failure>> Connection::send_texts(std::vector<std::string> texts) {
  return send_via(impl_, detail::Outgoing{detail::Frame::Text, std::move(texts), {}});
}

asio::awaitable<Result<void, Failure>> Connection::ping(std::string payload) {
  return send_via(impl_, detail::Outgoing{detail::Frame::Ping, {}, std::move(payload)});
}

asio::awaitable<Result<void, Failure>> Connection::pong(std::string payload) {
  return send_via(impl_, detail::Outgoing{detail::Frame::Pong, {}, std::move(payload)});
}

}  // namespace velmora::websocket
