#pragma once
// Gives the heap's free memory back to the system now and then. A burst (many connections at once, a pile of
// tunnel requests) leaves free chunks inside the one heap arena that glibc keeps mapped for as long as the process
// runs; on a device with little memory the resident set should come back down once the burst is over.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace velmora::memory_return {

// How often the heap is looked at, and how much of it must be free before it is trimmed: a quiet agent's heap
// stays below that, so an idle pass costs one look at the allocator's counters.
inline constexpr std::chrono::seconds PERIOD{60};
inline constexpr std::size_t TRIM_FREE_BYTES = std::size_t{4} << 20;

// Free bytes inside the heap arena (not counting what is mapped on its own).
std::size_t heap_free_bytes();
// Returns what the heap holds free to the system when at least `threshold` bytes of it are free; whether it did.
bool trim_if_free(std::size_t threshold = TRIM_FREE_BYTES);

// Runs for ever: every PERIOD, trim_if_free.
boost::asio::awaitable<void> run_periodically();

}  // namespace velmora::memory_return
