#include "support/raw_peer.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

namespace velmora::testing {

RawPeer::RawPeer(Answer answer)
    : answer_(std::move(answer)), listener_([this](int connection) { serve(connection); }) {}

void RawPeer::serve(int connection) const {
  const auto head = listener_.read_head(connection);
  if (!head || !send_all(connection, answer_(*head))) return;
  ::shutdown(connection, SHUT_WR);
  // Closing with the client's bytes unread would reset the connection, and a reset may throw away what the client
  // has not read yet: wait for its end instead.
  char buffer[4096];
  while (listener_.readable(connection)) {
    if (::recv(connection, buffer, sizeof(buffer), 0) <= 0) return;
  }
}

std::size_t number_after(const std::string& head, const std::string& marker) {
  const auto at = head.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no \"" + marker + "\" in the request: " + head);
  return std::stoul(head.substr(at + marker.size()));
}

}  // namespace velmora::testing
