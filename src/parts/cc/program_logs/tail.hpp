#pragma once
// One program's tail: its container log followed through the local Docker Engine from the stored position, and
// its lines handed to the program's channel in batches.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "channel_manager/manager.hpp"
#include "platform/async/watch.hpp"

namespace velmora::parts::cc::program_logs {

// Follows the program's container through all its runs until its container is removed or the stop signal
// changes: a container that stops, or does not run yet, is looked at again every few seconds and its next run is
// followed from the stored position. Lines queued but given up at the stop are rewound into the program's position, so that
// its next tail sends them. Batch sends run on `pool`, each as a task of its own that a stop does not break off;
// the tail returns only after the one under way has ended.
boost::asio::awaitable<void> start_program_logs(std::string program_id,
                                                channel_manager::SharedChannelManager manager_handle,
                                                async::WatchReceiver<bool> stop, boost::asio::any_io_executor pool);

}  // namespace velmora::parts::cc::program_logs
