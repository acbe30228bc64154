#pragma once
// One HTTP request that came through the tunnel: it is sent to the service it names and its answer, or an
// answer of the agent's own (400, 502), goes onto the producer queue as one producer frame.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "parts/skelmar/messages.hpp"
#include "parts/skelmar/producer_queue.hpp"
#include "platform/async/byte_budget.hpp"
#include "platform/http/client.hpp"

namespace velmora::parts::skelmar {

// The largest producer frame a handler queues; a larger one is replaced by a 502 answer.
inline constexpr std::size_t RESPONSE_SIZE_LIMIT = 31'457'280;

// How long a forwarded request may take, from connecting until its whole answer is read. A service that never
// answers would otherwise hold its handler, and through the queue the connection's producer writer, for ever.
inline constexpr std::chrono::milliseconds FORWARD_TIMEOUT = std::chrono::minutes(5);

// The request fields a handler uses ("guid" is not passed on).
struct ForwardedRequest {
  std::string request_id;
  std::string forward_url;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::optional<std::string> body;  // base64

  static ForwardedRequest from(TunnelMessage::Request request);
};

// What a request holds of the tunnel's request budget, from the moment its consumer frame has been read until
// the service has had it. Or, when it found no room there, why: such a request is answered 502 without being
// forwarded.
struct RequestHold {
  async::ByteBudget::Reservation held;
  std::optional<std::string> refused;
};

// A consumer frame of `frame_length` bytes, just read, takes its share of the request budget without waiting:
// none when it finds no room.
std::optional<async::ByteBudget::Reservation> hold_frame(const async::ByteBudget& requests, std::size_t frame_length);

// Counts a request that has just been read from its consumer frame of `frame_length` bytes, whose share of the
// budget `hold_frame` took (none: the frame found no room). The share becomes what the request needs from here
// on (its fields and decoded body), if the budget has room for that without waiting. A refused request gives up
// its header fields and body at once.
RequestHold hold_request(ForwardedRequest& request, std::optional<async::ByteBudget::Reservation> frame_held,
                         std::size_t frame_length);

// The length of the producer frame that `response` makes with a body of `body_bytes` bytes, without building it.
// Counted in 64 bits: a body the service streams may be longer than a 32-bit size_t can count.
std::uint64_t producer_frame_length(const TunnelMessage::Response& response, const std::string& request_id,
                                    std::uint64_t body_bytes);

// Never fails: its only output is one frame on `queue` (unless the queue is closed) and its log records.
// The request's share of the request budget (`hold`) is given back once the service's answer head is in,
// before the response takes its share of the response budget, `budget`, with which it travels into the queue:
// with a Content-Length before its body is read, waiting there while the budget has no room (the service's
// answer unread); without one as the body arrives, and a response that finds no room to grow is answered
// with 502.
boost::asio::awaitable<void> handle_forwarded_request(ForwardedRequest request, std::shared_ptr<http::Client> client,
                                                      ProducerQueueSender queue, async::ByteBudget budget,
                                                      std::chrono::milliseconds timeout = FORWARD_TIMEOUT,
                                                      RequestHold hold = {});

}  // namespace velmora::parts::skelmar
