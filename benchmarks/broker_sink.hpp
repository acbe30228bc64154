#pragma once
// A broker for the tunnel benchmark that costs next to nothing: a WebSocket server over TLS on loopback, on a
// thread of its own. It takes the tunnel's consumer link (any path) and producer link (a path under
// "/skelmar-upstream"), pushes request frames on the consumer link, counts the acknowledgements, and counts
// the producer frames and their bytes without keeping or decoding them, answering each with a receipt as the
// broker does. The test double in tests/support records every frame through a Python process instead, which
// costs more than the tunnel itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::benchmarks {

struct SinkCounts {
  std::size_t acks = 0;              // Text frames on the consumer link
  std::size_t answers = 0;           // Text frames on the producer link
  std::uint64_t answer_bytes = 0;    // their bytes
  bool consumer_open = false;
  bool producer_open = false;
  // When the first and the last byte of the latest producer frame came.
  std::chrono::steady_clock::time_point answer_started;
  std::chrono::steady_clock::time_point answer_ended;
};

class BrokerSink {
 public:
  BrokerSink();
  ~BrokerSink();
  BrokerSink(const BrokerSink&) = delete;
  BrokerSink& operator=(const BrokerSink&) = delete;

  // "wss://127.0.0.1:<port>", without a trailing slash.
  std::string base() const;

  // Writes the frames on the consumer link, in order, as Text messages; false without an open consumer link.
  bool push(std::vector<std::string> frames);
  // The next producer frame is kept whole, for a check outside the timed part.
  void keep_next_answer();
  // The frame kept since keep_next_answer(), once it has arrived.
  std::optional<std::string> kept_answer();

  SinkCounts counts() const;
  // Waits until both links are open; false after `timeout`.
  bool wait_connected(std::chrono::milliseconds timeout);
  // Waits until `answers` producer frames have arrived in all; false after `timeout`.
  bool wait_answers(std::size_t answers, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::benchmarks
