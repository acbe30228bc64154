// The pool of idle connections: handed out newest first to a request for their origin, taken back once a body
// has been read, closed when idle too long or when the pool is full.
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>

#include "platform/http/client_core.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using detail::Clock;
using detail::ConnectionPtr;

namespace {

// Idle connections kept per origin, and over all origins.
constexpr std::size_t IDLE_PER_ORIGIN = 8;
constexpr std::size_t IDLE_TOTAL = 32;

}  // namespace

bool Connection::still_open() {
  if (buffer.size() != 0) return false;
  auto& socket = lowest().socket();
  if (!socket.is_open()) return false;
  char byte;
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void detail::ConnectionDisposer::operator()(Connection* connection) const noexcept {
  auto strand = connection->strand;
  asio::post(strand, [owned = std::unique_ptr<Connection>(connection)] {});
}

void ClientCore::take_expired(Clock::time_point now, Closing& closing) {
  auto fresh = std::find_if(idle_.begin(), idle_.end(),
                            [&](const Idle& idle) { return now - idle.since < options_.idle_timeout; });
  for (auto at = idle_.begin(); at != fresh; ++at) closing.push_back(std::move(at->connection));
  idle_.erase(idle_.begin(), fresh);
}

ConnectionPtr ClientCore::take_idle(const std::string& origin, const asio::any_io_executor& executor) {
  Closing closing;
  std::lock_guard lock(mutex_);
  take_expired(Clock::now(), closing);
  auto& context = asio::query(executor, asio::execution::context);
  // Newest first: the likeliest to be still open.
  for (auto at = idle_.size(); at-- > 0;) {
    auto& connection = idle_[at].connection;
    // A socket works only on the run time it was made on.
    if (connection->origin != origin ||
        &asio::query(connection->lowest().get_executor(), asio::execution::context) != &context) {
      continue;
    }
    auto taken = std::move(connection);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(at));
    if (taken->still_open()) {
      taken->reused = true;
      return taken;
    }
    closing.push_back(std::move(taken));
  }
  return nullptr;
}

void ClientCore::give_back(ConnectionPtr connection) {
  Closing closing;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  take_expired(now, closing);
  // The oldest make room: the peer is the likeliest to have closed them.
  const auto& origin = connection->origin;
  auto oldest_here = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.connection->origin == origin; });
  auto same_origin = std::count_if(oldest_here, idle_.end(), [&](const Idle& idle) { return idle.connection->origin == origin; });
  if (static_cast<std::size_t>(same_origin) >= IDLE_PER_ORIGIN) {
    closing.push_back(std::move(oldest_here->connection));
    idle_.erase(oldest_here);
  } else if (idle_.size() >= IDLE_TOTAL) {
    closing.push_back(std::move(idle_.front().connection));
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{std::move(connection), now});
}

std::size_t ClientCore::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace velmora::http
