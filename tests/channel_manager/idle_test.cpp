// What an idle inbound pass costs: the loop runs every 5 ms for as long as the agent runs.

#include <atomic>
#include <cstdlib>
#include <new>

#include "channel_fixture.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the test binary.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::channel_manager::test {
namespace {

TEST_F(ChannelTest, AnIdleInboundPassAllocatesNothing) {
  logging::set_up(logging::Level::info);
  provider_->answer(std::vector<ChannelGrant>{grant("p1"), grant("p2")});
  ASSERT_TRUE(update());
  const auto channels = run([](SharedChannelManager handle) -> asio::awaitable<SharedChannelMap> {
    co_return (co_await handle.lock())->channels();
  }(handle()));
  // Spawned as the manager spawns it, on the run time itself.
  async::spawn_detached(pool_.get_executor(), ChannelManager::handle_message_processing(channels, hooks_),
                        "inbound");
  // Long enough for every worker thread to have run passes and filled its caches.
  std::this_thread::sleep_for(1s);
  const long before = allocations.load();
  // About seventy passes of two 20 ms waits each.
  std::this_thread::sleep_for(3s);
  EXPECT_LE(allocations.load() - before, 16) << "an allocation per pass would show about seventy";
}

}  // namespace
}  // namespace velmora::channel_manager::test
