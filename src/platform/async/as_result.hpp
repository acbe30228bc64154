#pragma once
// The completion token of an awaited operation that hands back its error code with its result instead of throwing:
// `auto [ec, n] = co_await socket.async_read_some(buffer, async::as_result);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::async {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace velmora::async
