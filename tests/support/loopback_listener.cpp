/*
 * Accepts stream connections on a loopback TCP port or a Unix socket and runs the serving function
 * for each on a thread of its own. The acceptor thread and the serving functions wait through
 * readable(), which polls in short rounds, so setting the stopping flag ends every wait; the
 * destructor relies on that to join all threads before it closes any descriptor.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace velmora::testing {

namespace {

constexpr int ACCEPT_POLL_MS = 20;

}  // namespace

LoopbackListener::LoopbackListener(Serve serve)
    : serve_(std::move(serve)), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (listener_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 in the address lets the kernel pick a free port, and getsockname reads the chosen one
  // back into the same address.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_all(); });
}

LoopbackListener::LoopbackListener(Serve serve, const std::filesystem::path& unix_socket)
    : serve_(std::move(serve)), listener_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
  if (listener_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path exactly as long as the field is refused
  // too.
  if (unix_socket.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", unix_socket.c_str());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on " + unix_socket.string());
  }
  acceptor_ = std::thread([this] { accept_all(); });
}

LoopbackListener::~LoopbackListener() {
  // Joining the acceptor right after setting the flag means no connection or thread is added from
  // here on, so the lists below are final.
  stopping_ = true;
  acceptor_.join();
  {
    const std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes handlers blocked in recv or send; the descriptors are closed
    // only after the joins, so no handler uses a number the system has handed out again.
    for (const int connection : connections_) ::shutdown(connection, SHUT_RDWR);
  }
  for (auto& handler : handlers_) handler.join();
  for (const int connection : connections_) ::close(connection);
  ::close(listener_);
}

bool LoopbackListener::readable(int fd) const {
  pollfd watched{fd, POLLIN, 0};
  while (!stopping()) {
    if (::poll(&watched, 1, ACCEPT_POLL_MS) > 0) return true;
  }
  return false;
}

std::optional<std::string> LoopbackListener::read_head(int connection) const {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!readable(connection)) return std::nullopt;
    const auto got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Keeps the CRLF of the last header line and drops the blank line and anything received after
  // it: for "GET / HTTP/1.1\r\nHost: a\r\n\r\nxyz" the result ends at "Host: a\r\n".
  head.resize(head.find("\r\n\r\n") + 2);
  return head;
}

void LoopbackListener::accept_all() {
  while (readable(listener_)) {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    const std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    handlers_.emplace_back([this, connection] { serve_(connection); });
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test binary; a send of zero bytes also counts as broken.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace velmora::testing
