#pragma once
// A TCP relay on loopback in front of another server: what a client sends reaches the server at a fixed rate, as
// over a slow uplink or to a peer that reads slowly, and the server's answers come back at full speed or at a rate
// of their own. It relays bytes only, so TLS, HTTP and WebSocket pass through it unchanged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::testing {

class SlowRelay {
 public:
  // At most `bytes_per_second` towards the server, and `answer_bytes_per_second` back (0: no limit).
  SlowRelay(std::uint16_t target_port, std::size_t bytes_per_second, std::size_t answer_bytes_per_second = 0);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  std::uint16_t target_port_;
  std::size_t rate_;
  std::size_t answer_rate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmora::testing
