#pragma once
// Why a WebSocket link failed: the kind, for callers that act on the cause, and the text for the log.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::websocket {

enum class FailureKind : std::uint8_t {
  address,    // the URL is no usable "ws://" or "wss://" address
  resolve,    // the host name could not be looked up
  refused,    // the TCP connect failed: refused, or no route to the peer
  timed_out,  // the opening missed Options::handshake_timeout, or a write stalled for Options::write_timeout
  tls,        // TLS could not be set up, or its handshake failed (a certificate or host name refused)
  declined,   // the server answered the opening handshake with an HTTP status instead of the upgrade
  handshake,  // the opening handshake failed otherwise (a reply that is no WebSocket upgrade)
  closed,     // the connection was closed or broke: by the peer, by a reset, or by drop()
  oversized,  // a control frame's payload longer than a frame can carry; the connection stays usable
};

struct Failure {
  FailureKind kind = FailureKind::closed;
  std::string message;  // the display text
  unsigned status = 0;  // declined only: the HTTP status that refused the upgrade

  const std::string& text() const { return message; }
};

}  // namespace velmora::websocket

// {} gives the display text.
template <>
struct fmt::formatter<velmora::websocket::Failure> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const velmora::websocket::Failure& failure, Context& context) const {
    return fmt::formatter<std::string_view>::format(failure.text(), context);
  }
};
