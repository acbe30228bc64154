#pragma once
// A service on loopback whose answers never end, as a stream of server-sent events or a camera feed: each
// request gets a head without a length, `burst` body bytes at once, then a short event every `interval` for as
// long as the connection stays open. Runs on threads of its own; dropping it closes every connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/loopback_listener.hpp"

namespace velmora::testing {

class EndlessStream {
 public:
  explicit EndlessStream(std::size_t burst, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  EndlessStream(const EndlessStream&) = delete;
  EndlessStream& operator=(const EndlessStream&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  // Requests answered so far (their streams still going unless the peer left).
  std::size_t streams() const;
  // Waits until `count` requests have been answered with their burst; false after `timeout`.
  bool wait_for_streams(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve(int connection);

  std::size_t burst_;
  std::chrono::milliseconds interval_;
  std::atomic<std::size_t> streams_{0};
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace velmora::testing
