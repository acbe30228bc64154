/*
 * Hands out one async mutex per program id, so that load-change-save units on the same positions
 * file run one at a time across the whole process. The registry keeps only weak references: a
 * mutex lives while a LogPositionsLock or a coroutine awaiting it holds a shared_ptr, and entries
 * whose mutex has expired are pruned as the map grows. lock_log_positions finds the id's mutex,
 * awaits it, and returns a movable lock whose State keeps both the mutex and its guard.
 */
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/async/mutex.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;

// Process-wide locks, one per program id, kept while someone holds or awaits them.
class LockRegistry {
 public:
  std::shared_ptr<async::AsyncMutex> mutex_for(const std::string& id, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[id];
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>(executor);
      slot = mutex;
      // Pruning runs after `slot` is set while `mutex` still holds the new lock, so the new entry
      // survives it; thresholds double with the survivors, e.g. 100 live entries after a prune put
      // the next one at 200, never below 64.
      if (locks_.size() >= prune_at_) prune();
    }
    return mutex;
  }

 private:
  void prune() {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    prune_at_ = std::max<std::size_t>(MINIMUM_PRUNE_AT, locks_.size() * 2);
  }
  static constexpr std::size_t MINIMUM_PRUNE_AT = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<async::AsyncMutex>> locks_;
  std::size_t prune_at_ = MINIMUM_PRUNE_AT;
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

}  // namespace

struct LogPositionsLock::State {
  std::shared_ptr<async::AsyncMutex> mutex;  // outlives the guard below
  async::AsyncMutex::Guard guard;
};

LogPositionsLock::LogPositionsLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogPositionsLock::LogPositionsLock(LogPositionsLock&&) noexcept = default;
LogPositionsLock& LogPositionsLock::operator=(LogPositionsLock&&) noexcept = default;
LogPositionsLock::~LogPositionsLock() = default;

asio::awaitable<LogPositionsLock> lock_log_positions(std::string program_id) {
  auto mutex = lock_registry().mutex_for(program_id, co_await asio::this_coro::executor);
  auto guard = co_await mutex->lock();
  co_return LogPositionsLock(std::make_shared<LogPositionsLock::State>(
      LogPositionsLock::State{std::move(mutex), std::move(guard)}));
}

}  // namespace velmora::parts::cc::program_logs
