#pragma once
// Drives tests/doubles/broker_double.py: a WebSocket broker on loopback, built on another WebSocket
// implementation than the agent's, that records what clients send and does what a test tells it to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace velmora::testing {

struct BrokerFrame {
  std::string type;  // "text", "binary", "ping", "pong", "close", "continuation"
  std::string data;  // empty when the frame was too large to record
  std::size_t length = 0;
  std::optional<int> close_code;
};

struct BrokerConnection {
  int id = 0;
  std::string target;  // the request target (path and query) exactly as received
  std::vector<std::pair<std::string, std::string>> headers;
  bool open = false;
  int rejected = 0;  // the HTTP status the handshake was refused with, 0 when it was accepted
  std::vector<BrokerFrame> frames;

  std::vector<BrokerFrame> frames_of(const std::string& type) const;
};

using BrokerState = std::vector<BrokerConnection>;

// A message as the broker delivers it on a command link: its id and the command's text in base64.
std::string command_envelope(const std::string& id, const std::string& payload_text);

class BrokerDouble {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    bool tls = true;
    // The server certificate; null: the shared test authority's loopback certificate.
    const ServerCertificate* certificate = nullptr;
  };
  BrokerDouble();
  explicit BrokerDouble(Options options);
  ~BrokerDouble();
  BrokerDouble(const BrokerDouble&) = delete;
  BrokerDouble& operator=(const BrokerDouble&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://127.0.0.1:<port>" (or "ws://..."), without a trailing slash.
  std::string base() const;

  BrokerState state();
  // Polls the state until `done` holds; the last state seen, or no value after `timeout`.
  std::optional<BrokerState> wait_for(const std::function<bool(const BrokerState&)>& done,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Each throws when the double refuses the command (for example, no such open connection).
  void send_text(int connection, const std::string& text);
  void ping(int connection, const std::string& payload = "");
  void close(int connection, int code = 1000, const std::string& reason = "");
  void abort(int connection);
  // Drops the connection without a Close frame as soon as `frames` more data frames have arrived on it.
  void abort_after(int connection, int frames);
  void answer_pings(bool enabled);
  void reject_handshakes(int status);  // 0: accept again

  std::string log() const { return process_->stderr_text(); }

 private:
  std::string command(const std::string& json_line);
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  bool tls_ = true;
  int control_ = -1;
};

}  // namespace velmora::testing
