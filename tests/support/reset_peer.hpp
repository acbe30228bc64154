#pragma once
// A plain WebSocket peer on loopback whose first connection breaks while the client answers a Ping: on that
// connection it sends a number of short messages and a Ping in one segment, which the client reads whole, and
// resets the connection (RST). The client's reader stops at the messages its owner leaves untaken, before the
// Ping, so the Ping is read only after the reset has arrived, and the Pong that answers it cannot be written.
// Later connections are opened and then held, silent, until the peer is destroyed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace velmora::testing {

class ResetPeer {
 public:
  struct Options {
    int messages = 70;  // beyond what the client holds for an owner that takes none, and all in one segment
    bool binary = false;
    std::string ping_payload = "still-there";
  };
  ResetPeer();
  explicit ResetPeer(Options options);
  ~ResetPeer();
  ResetPeer(const ResetPeer&) = delete;
  ResetPeer& operator=(const ResetPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>", without a trailing slash.
  std::string base() const;
  // Whether the first connection has had its messages, its Ping and its reset within `timeout`.
  bool wait_reset(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void serve();

  Options options_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::promise<void> reset_;
  std::shared_future<void> reset_done_;
  std::thread thread_;
};

}  // namespace velmora::testing
