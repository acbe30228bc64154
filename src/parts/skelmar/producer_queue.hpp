#pragma once
// The queue between a connection's request handlers and its producer writer. Items are the texts of Text
// messages (producer frames), each with the share of the tunnel's memory budget it holds. The writer holds the
// one receiver; the tunnel link holds a sender and gives each handler a copy, so the writer sees the end once
// the connection and all its handlers are gone.

#include <cstddef>
#include <string>

#include "platform/async/byte_budget.hpp"
#include "platform/async/queue.hpp"

namespace velmora::parts::skelmar {

inline constexpr std::size_t PRODUCER_QUEUE_CAPACITY = 64;

// A frame gives its bytes back to the budget once the writer has written it, or when it is dropped unwritten
// (the queue closed, or the writer gone with frames still queued).
struct ProducerFrame {
  std::string text;
  async::ByteBudget::Reservation held;
};

using ProducerQueueSender = async::QueueSender<ProducerFrame>;
using ProducerQueueReceiver = async::QueueReceiver<ProducerFrame>;

inline auto make_producer_queue() { return async::make_counted_queue<ProducerFrame>(PRODUCER_QUEUE_CAPACITY); }

}  // namespace velmora::parts::skelmar
