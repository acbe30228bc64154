#pragma once
// TCP connections accepted on a loopback port (or on a Unix socket), each served on a thread of its own, for peers
// that speak through raw sockets. Dropping the listener shuts every connection down, joins the threads and closes the sockets; an
// owner whose serving function uses its members declares the listener last, so that it goes first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

class LoopbackListener {
 public:
  using Serve = std::function<void(int connection)>;

  explicit LoopbackListener(Serve serve);
  // Listens on a Unix socket at `unix_socket` instead (a path in the test's own directory); port() is 0.
  LoopbackListener(Serve serve, const std::filesystem::path& unix_socket);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // True once the listener is being dropped: serving functions end then.
  bool stopping() const { return stopping_.load(); }

  // Waits until `fd` can be read; false when the listener is stopping first.
  bool readable(int fd) const;
  // The request head on `connection` (up to and without the blank line); none when the client left or the
  // listener is stopping first. Whatever follows the head is not read.
  std::optional<std::string> read_head(int connection) const;

 private:
  void accept_all();

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// Sends all of `bytes`; false when the connection broke first.
bool send_all(int fd, std::string_view bytes);

}  // namespace velmora::testing
