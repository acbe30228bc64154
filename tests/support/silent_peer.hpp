#pragma once
// A peer on loopback that accepts connections and then answers nothing, as a broker or cloud that hangs would.
// With TLS it first completes the TLS handshake, after a delay if asked (a slow peer), and goes silent after it.
// It reads and discards whatever comes, and counts the connections it accepted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "support/test_ca.hpp"

namespace velmora::testing {

class SilentPeer {
 public:
  struct Options {
    const ServerCertificate* tls = nullptr;  // null: plain TCP
    std::chrono::milliseconds tls_delay{0};  // before the server's side of the TLS handshake
  };
  SilentPeer();
  explicit SilentPeer(Options options);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return accepted_->load(); }
  // Connections that the client has closed since they were accepted.
  std::size_t closed() const { return closed_->load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> accepted_;
  std::shared_ptr<std::atomic<std::size_t>> closed_;
  std::thread thread_;
};

}  // namespace velmora::testing
