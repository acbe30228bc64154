#pragma once
// A one-place wake-up channel: how the watch channel and the counted queue park a waiter until another thread
// has news. A wake-up sent while nobody waits is kept, so none is lost; waiting can be cancelled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace velmora::async::detail {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Returns once `wakeup` has been sent to; a cancelled wait throws operation_aborted.
inline boost::asio::awaitable<void> wait_for_wakeup(std::shared_ptr<Wakeup> wakeup) {
  auto [ec] = co_await wakeup->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace velmora::async::detail
