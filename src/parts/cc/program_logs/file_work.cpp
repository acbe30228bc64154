#include "parts/cc/program_logs/file_work.hpp"

#include <boost/asio/thread_pool.hpp>

namespace velmora::parts::cc::program_logs {

boost::asio::any_io_executor file_work_executor() {
  // Never destroyed: a tail may still hand it work while the process ends.
  static auto* const thread = new boost::asio::thread_pool(1);
  return thread->get_executor();
}

}  // namespace velmora::parts::cc::program_logs
