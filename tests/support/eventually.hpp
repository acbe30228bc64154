#pragma once
// Waits for a condition that no event announces, looking again every few milliseconds.

#include <chrono>
#include <thread>

namespace velmora::testing {

// True as soon as `done()` holds; false once `timeout` has passed without it.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace velmora::testing
