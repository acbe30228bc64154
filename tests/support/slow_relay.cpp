/*
 * Forwards loopback TCP connections to a target port using two blocking threads per connection,
 * one for each direction, each pacing its copying to an average byte rate. The constructor binds
 * and listens before it starts the accept thread, which connects each client to the target and
 * starts the two pumps. Descriptors and threads are collected under a mutex. The destructor stops
 * accepting, shuts every socket down to end the pumps, joins them, and only then closes the
 * descriptors.
 */
#include "support/slow_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace velmora::testing {
namespace {

// Small enough that the relay's own receive window does not hide the rate from the sender.
constexpr int RELAY_RECEIVE_BUFFER = 64 * 1024;
// Each recv takes at most this many bytes, so one piece is the largest burst sent before the pause
// that pacing computes.
constexpr std::size_t PIECE = 16 * 1024;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
    // partial send is continued from where it stopped.
    const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Copies `from` to `to` until either end closes, at most `rate` bytes a second (0: no limit); then shuts both down
// so that the other direction ends too.
void pump(int from, int to, std::size_t rate, const std::atomic<bool>& stopping) {
  std::vector<char> buffer(PIECE);
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (!stopping) {
    pollfd waiting{from, POLLIN, 0};
    // The 100 ms timeout lets the loop notice `stopping` even when nothing arrives.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const auto got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(got))) break;
    total += static_cast<std::size_t>(got);
    if (rate != 0) {
      // Pacing follows the average since the start: at 1000 bytes a second, after 16384 bytes it
      // sleeps until 16.384 s past `start`. After an idle spell that moment is already past, so
      // the next pieces go without waiting.
      std::this_thread::sleep_until(start + std::chrono::microseconds(total * 1000000 / rate));
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

SlowRelay::SlowRelay(std::uint16_t target_port, std::size_t bytes_per_second, std::size_t answer_bytes_per_second)
    : target_port_(target_port), rate_(bytes_per_second), answer_rate_(answer_bytes_per_second) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("relay: no socket");
  // Accepted sockets inherit the buffer size, and with it the window they advertise.
  const int size = RELAY_RECEIVE_BUFFER;
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  auto address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SlowRelay::~SlowRelay() {
  stopping_ = true;
  // Joining the acceptor first ensures no relay adds sockets or threads while they are being shut
  // down and joined.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void SlowRelay::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    relay(client);
  }
}

void SlowRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(target_port_);
  std::lock_guard lock(mutex_);
  sockets_.push_back(client);
  if (server < 0) return;
  sockets_.push_back(server);
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  threads_.emplace_back([this, client, server] { pump(client, server, rate_, stopping_); });
  threads_.emplace_back([this, client, server] { pump(server, client, answer_rate_, stopping_); });
}

}  // namespace velmora::testing
