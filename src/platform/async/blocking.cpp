#include "platform/async/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace velmora::async {
namespace {
// Enough for the few callers that block at the same time; the threads cost nothing while idle.
constexpr std::size_t BLOCKING_THREADS = 2;
}  // namespace

boost::asio::any_io_executor blocking_executor() {
  // Never destroyed: the process may end while a thread still blocks, and nothing must wait for it then.
  static auto* const pool = new boost::asio::thread_pool(BLOCKING_THREADS);
  return pool->get_executor();
}

}  // namespace velmora::async
