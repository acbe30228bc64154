/*
 * Each connection accepted by the loopback listener gets an HTTP head without Content-Length, then
 * `burst` filler bytes. After that it gets one "data: tick" event per interval until the peer
 * leaves or the listener stops. streams_ counts connections that received their burst, and
 * wait_for_streams polls that count.
 */
#include "support/endless_stream.hpp"

#include <chrono>
#include <string_view>
#include <thread>

#include "support/eventually.hpp"

namespace velmora::testing {

namespace {

constexpr std::string_view HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
constexpr std::string_view EVENT = "data: tick\n\n";
constexpr int WRITE_POLL_MS = 50;

}  // namespace

EndlessStream::EndlessStream(std::size_t burst, std::chrono::milliseconds interval)
    : burst_(burst), interval_(interval), listener_([this](int connection) { serve(connection); }) {}

std::string EndlessStream::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

std::size_t EndlessStream::streams() const { return streams_.load(); }

bool EndlessStream::wait_for_streams(std::size_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return streams_.load() >= count; }, timeout);
}

void EndlessStream::serve(int connection) {
  // The request's head; its body, if any, is never read.
  if (!listener_.read_head(connection)) return;
  const std::string burst(burst_, 'e');
  if (!send_all(connection, HEAD) || !send_all(connection, burst)) return;
  // Counted only after the head and burst were sent, so a count means those bytes reached the
  // socket.
  ++streams_;
  while (!listener_.stopping()) {
    const auto wake = std::chrono::steady_clock::now() + interval_;
    while (!listener_.stopping() && std::chrono::steady_clock::now() < wake) {
      // Sleeping in 10 ms steps instead of the whole interval lets the thread notice a stop within
      // about 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(WRITE_POLL_MS / 5));
    }
    if (listener_.stopping() || !send_all(connection, EVENT)) return;
  }
}

}  // namespace velmora::testing
