#pragma once
// A service on loopback whose answers never end, as a stream of server-sent events or a camera feed: each
// request gets a head without a length, `burst` body bytes at once, then a short event every `interval` for as
// long as the connection stays open. Runs on threads of its own; dropping it closes every connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class EndlessStream {
 public:
  explicit EndlessStream(std::size_t burst, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~EndlessStream();
  EndlessStream(const EndlessStream&) = delete;
  EndlessStream& operator=(const EndlessStream&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  // Requests answered so far (their streams still going unless the peer left).
  std::size_t streams() const;
  // Waits until `count` requests have been answered with their burst; false after `timeout`.
  bool wait_for_streams(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(int connection);
  bool stopping() const { return stop_.load(); }

  std::size_t burst_;
  std::chrono::milliseconds interval_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> streams_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmora::testing
