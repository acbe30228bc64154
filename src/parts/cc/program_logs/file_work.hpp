#pragma once
// Where followed logs do their per-line positions-file work: a thread of its own, so that the blocking file
// system calls (a rename that makes the file system write the new content out, on a slow card for milliseconds)
// never hold up a worker thread of the run time.

#include <boost/asio/any_io_executor.hpp>

namespace velmora::parts::cc::program_logs {

// One thread for the whole process, started at the first call. Its work waits in line: a slow file system slows
// the positions of followed logs, nothing else.
boost::asio::any_io_executor file_work_executor();

}  // namespace velmora::parts::cc::program_logs
