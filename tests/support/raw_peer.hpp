#pragma once
// A peer on loopback that speaks through bytes a test writes out in full: on each connection it reads the request
// head (up to the blank line), sends what the test's answer gives for it, closes its sending side and waits for
// the client to close. Each connection has a thread of its own, so clients may connect at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "support/loopback_listener.hpp"

namespace velmora::testing {

class RawPeer {
 public:
  // The bytes to send to a client whose request head is `head` (the request line and the header lines).
  using Answer = std::function<std::string(const std::string& head)>;

  explicit RawPeer(Answer answer);

  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve(int connection) const;

  Answer answer_;
  LoopbackListener listener_;  // last: its threads use the answer
};

// The number that follows the first `marker` in `head` ("GET /cut-17 HTTP/1.1" and "cut-": 17), for answers that
// depend on the address asked for.
std::size_t number_after(const std::string& head, const std::string& marker);

}  // namespace velmora::testing
