// What a burst leaves resident once it is over: the free chunks inside the heap arena go back to the system when
// they add up to the trim threshold. Glibc's own heap: a sanitizer's allocator has none, hence this folder.
#include "platform/memory_return.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace velmora::memory_return {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HeapReturn, TheFreeMiddleOfTheHeapAfterABurstGoesBackAndAQuietHeapIsLeftAlone) {
  constexpr std::size_t block_size = 2048;  // far below the size glibc maps on its own
  constexpr std::size_t burst = std::size_t{32} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(burst / block_size);
  for (std::size_t held = 0; held < burst; held += block_size) {
    blocks.emplace_back(new char[block_size]);
    std::memset(blocks.back().get(), 'b', block_size);
  }
  // One block in 64 outlives the burst, as a connection's state does after a burst of requests: what was freed
  // lies between them, in the middle of the heap, where free() itself gives nothing back.
  constexpr std::size_t kept_one_in = 64;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % kept_one_in != 0) blocks[i].reset();
  }
  ASSERT_GE(heap_free_bytes(), burst / 2);
  const std::size_t before = resident_bytes();
  EXPECT_FALSE(trim_if_free(heap_free_bytes() + 1)) << "trimmed with less free than asked for";
  EXPECT_TRUE(trim_if_free());
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + burst / 2, before) << "resident " << before << " bytes before the trim, " << after << " after";
}

}  // namespace
}  // namespace velmora::memory_return
