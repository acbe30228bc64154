#pragma once
// Input that never ends, for the readers of outside bytes: a start, then one unit over and over. The writer goes
// on until the reader ends the connection, or until it has written its cap and then waited in vain for that end;
// what it saw tells a reader that stopped at its limit from one that took in whatever came.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/loopback_listener.hpp"

namespace velmora::testing {

struct EndlessInput {
  std::string start;
  std::string unit;
};

struct EndlessEnd {
  std::uint64_t written = 0;
  bool ended_by_reader = false;  // the reader closed or reset the connection before the writer gave up
};

// Far more than any reader under test may hold; what the writer sends at most.
inline constexpr std::uint64_t ENDLESS_INPUT_CAP = 16 * 1024 * 1024;
// How long the writer waits for the reader's end once it could not write on, or once it wrote its cap.
inline constexpr std::chrono::seconds ENDLESS_INPUT_WAIT{10};

// Writes `input` to `fd` as said above; then shuts the connection down.
EndlessEnd write_endless(int fd, const EndlessInput& input, std::uint64_t cap = ENDLESS_INPUT_CAP,
                         std::chrono::milliseconds wait = ENDLESS_INPUT_WAIT);

// A peer that reads each request's head and answers it with `input`, on loopback or on a Unix socket.
class EndlessPeer {
 public:
  explicit EndlessPeer(EndlessInput input);
  EndlessPeer(EndlessInput input, const std::filesystem::path& unix_socket);
  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // How the first answer ended; none while it goes on after `timeout`.
  std::optional<EndlessEnd> wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void serve(int connection);

  EndlessInput input_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::optional<EndlessEnd> end_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace velmora::testing
