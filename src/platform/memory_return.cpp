/*
 * Checks glibc's free-byte counter and calls malloc_trim only once the threshold is reached;
 * run_periodically repeats this every PERIOD for as long as its coroutine runs.
 */
#include "platform/memory_return.hpp"

#include <malloc.h>

#include "platform/async/timer.hpp"

namespace velmora::memory_return {

std::size_t heap_free_bytes() { return ::mallinfo2().fordblks; }

bool trim_if_free(std::size_t threshold) {
  if (heap_free_bytes() < threshold) return false;
  ::malloc_trim(0);
  return true;
}

boost::asio::awaitable<void> run_periodically() {
  for (;;) {
    co_await async::pause(PERIOD);
    trim_if_free();
  }
}

}  // namespace velmora::memory_return
