#include "platform/async/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace velmora::async {

// Never destroyed: the process may end while a thread still blocks, and nothing must wait for it then. Each pool
// is made on first use, so an agent that never deploys never starts the lengthy-work thread.
boost::asio::any_io_executor blocking_executor() {
  static auto* const pool = new boost::asio::thread_pool(BLOCKING_THREADS);
  return pool->get_executor();
}

boost::asio::any_io_executor lengthy_blocking_executor() {
  static auto* const pool = new boost::asio::thread_pool(LENGTHY_BLOCKING_THREADS);
  return pool->get_executor();
}

boost::asio::any_io_executor file_work_executor() {
  static auto* const pool = new boost::asio::thread_pool(FILE_WORK_THREADS);
  return pool->get_executor();
}

}  // namespace velmora::async
