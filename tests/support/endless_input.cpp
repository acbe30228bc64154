#include "support/endless_input.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace velmora::testing {

namespace {

constexpr std::size_t ENDLESS_BLOCK_BYTES = 64 * 1024;

// Waits for `events` on `fd` at most `wait`; the events seen, 0 when none came.
short poll_for(int fd, short events, std::chrono::milliseconds wait) {
  pollfd watched{fd, events, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  return ready > 0 ? watched.revents : 0;
}

// Sends what it can of `bytes`; false once the peer has ended the connection (or nothing could go for `wait`,
// which `stalled` then says).
bool send_some(int fd, std::string_view& bytes, std::uint64_t& written, std::chrono::milliseconds wait,
               bool& stalled) {
  if (poll_for(fd, POLLOUT, wait) == 0) {
    stalled = true;
    return false;
  }
  const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (sent <= 0) return false;
  bytes.remove_prefix(static_cast<std::size_t>(sent));
  written += static_cast<std::uint64_t>(sent);
  return true;
}

// Whether the peer ends the connection within `wait`; what it sends meanwhile is dropped.
bool ends_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char drained[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll_for(fd, POLLIN, left) == 0) return false;
    const auto got = ::recv(fd, drained, sizeof(drained), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace

EndlessEnd write_endless(int fd, const EndlessInput& input, std::uint64_t cap, std::chrono::milliseconds wait) {
  EndlessEnd end;
  std::string block;
  while (block.size() < ENDLESS_BLOCK_BYTES) block += input.unit;
  bool stalled = false;
  bool open = true;
  std::string_view start = input.start;
  while (open && !start.empty()) open = send_some(fd, start, end.written, wait, stalled);
  while (open && end.written < cap) {
    std::string_view bytes(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), cap - end.written)));
    while (open && !bytes.empty()) open = send_some(fd, bytes, end.written, wait, stalled);
  }
  // Stopped by the reader, or still open with the cap written (or no room for long): does the reader end it now?
  end.ended_by_reader = (!open && !stalled) || ends_within(fd, wait);
  ::shutdown(fd, SHUT_RDWR);
  return end;
}

EndlessPeer::EndlessPeer(EndlessInput input)
    : input_(std::move(input)), listener_([this](int connection) { serve(connection); }) {}

EndlessPeer::EndlessPeer(EndlessInput input, const std::filesystem::path& unix_socket)
    : input_(std::move(input)), listener_([this](int connection) { serve(connection); }, unix_socket) {}

std::optional<EndlessEnd> EndlessPeer::wait_for_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

void EndlessPeer::serve(int connection) {
  if (!listener_.read_head(connection)) return;
  const auto end = write_endless(connection, input_);
  const std::lock_guard lock(mutex_);
  if (!end_) end_ = end;
  ended_.notify_all();
}

}  // namespace velmora::testing
