#pragma once
// The queue between a connection's request handlers and its producer writer. Items are the texts of Text
// messages (producer frames). The writer holds the one receiver; the tunnel link holds a sender and gives
// each handler a copy, so the writer sees the end once the connection and all its handlers are gone.

#include <cstddef>
#include <string>

#include "platform/async/queue.hpp"

namespace velmora::parts::skelmar {

inline constexpr std::size_t PRODUCER_QUEUE_CAPACITY = 64;

using ProducerQueueSender = async::QueueSender<std::string>;
using ProducerQueueReceiver = async::QueueReceiver<std::string>;

inline auto make_producer_queue() { return async::make_counted_queue<std::string>(PRODUCER_QUEUE_CAPACITY); }

}  // namespace velmora::parts::skelmar
