#include "support/endless_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "support/eventually.hpp"

namespace velmora::testing {

namespace {

constexpr std::string_view HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
constexpr std::string_view EVENT = "data: tick\n\n";
constexpr int POLL_STEP_MS = 50;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

EndlessStream::EndlessStream(std::size_t burst, std::chrono::milliseconds interval)
    : burst_(burst), interval_(interval) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

EndlessStream::~EndlessStream() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (const int fd : connections_) ::close(fd);
  ::close(listener_);
}

std::string EndlessStream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t EndlessStream::streams() const { return streams_.load(); }

bool EndlessStream::wait_for_streams(std::size_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return streams_.load() >= count; }, timeout);
}

void EndlessStream::accept_loop() {
  while (!stopping()) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, POLL_STEP_MS) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void EndlessStream::serve(int connection) {
  // The request's head; its body, if any, is never read.
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const auto got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string burst(burst_, 'e');
  if (!send_all(connection, HEAD) || !send_all(connection, burst)) return;
  ++streams_;
  while (!stopping()) {
    const auto wake = std::chrono::steady_clock::now() + interval_;
    while (!stopping() && std::chrono::steady_clock::now() < wake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS / 5));
    }
    if (stopping() || !send_all(connection, EVENT)) return;
  }
}

}  // namespace velmora::testing
