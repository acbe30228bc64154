#include "parts/skelmar/forward.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "parts/skelmar/log_target.hpp"
#include "parts/skelmar/request_check.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/log/logger.hpp"
#include "platform/text.hpp"

namespace velmora::parts::skelmar {

namespace {

constexpr unsigned BAD_REQUEST = 400;
constexpr unsigned BAD_GATEWAY = 502;

// A body longer than this cannot fit the frame limit (the frame holds it base64-encoded twice, 16/9 of its
// size at least), so it is counted, not kept.
constexpr std::size_t KEPT_BODY_LIMIT = RESPONSE_SIZE_LIMIT / 16 * 9;

// Why a response without a length was given up.
constexpr std::string_view OUTGROWN = "the response outgrew the tunnel's memory budget";

constexpr std::array<std::string_view, 4> UNFORWARDED_HEADERS{"host", "connection", "keep-alive",
                                                              "transfer-encoding"};

std::string target_address(std::string_view forward_url, std::string_view path) {
  const auto end = forward_url.find_last_not_of('/');
  std::string out(forward_url.substr(0, end == std::string_view::npos ? 0 : end + 1));
  out += path;
  return out;
}

TunnelMessage own_answer(const std::string& request_id, unsigned status) {
  return TunnelMessage{TunnelMessage::Response{request_id, static_cast<std::uint16_t>(status), {}, std::nullopt}};
}

// The memory a response holds is taken from the tunnel's budget, counted as what its frame's text holds: the
// body goes through both layers of base64 piece by piece straight into the frame, so the frame (and the piece
// being read) is all a response holds, and the frame is what waits in the queue.
//
// With a Content-Length the frame's length is known once the head is in: its bytes are taken in one piece
// before the body is read, waiting for room if need be. A handler that waits for them holds nothing yet (the
// service's answer waits unread in its connection), and a handler that holds bytes never waits for more, so
// waiting cannot deadlock. The wait counts against the forwarding time-out.
// Without a length (a stream, server-sent events, a camera feed that may never end) the frame takes its bytes
// as they arrive, without waiting: an endless answer would otherwise hold what it might need for ever, and
// everyone else would wait behind it. A response that finds no room to grow fails as an unread body does (502),
// and gives back everything it held.
// The agent's own answers, a few hundred bytes each, are taken without waiting at all: an answer is never held
// up by large or endless ones.

// A request counts against a budget of its own from the moment its consumer frame has been read: first at the
// frame's length, taken then without waiting (the frame is in memory already, and a wait would hold up the
// link's reader, behind which the next frames pile up). Once unwrapped, at the most it needs from then on: its
// fields with the body's base64 and the decoded body side by side while the body is decoded, then its fields
// and decoded body twice over while it is sent (the HTTP client writes from a copy of what it is given). Once
// the answer's head is in, the request is gone and its bytes go back, before the response takes its own: a
// handler never holds one share while it waits for another. A request that finds no room is answered 502 at
// once, never queued: its bytes cannot wait anywhere but in memory. Nothing ever waits in the request budget,
// so no request, small or large, waits behind another.

std::size_t header_bytes(const HeaderMap& headers) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers) bytes += name.size() + value.size();
  return bytes;
}

std::size_t unwrapped_request_bytes(const ForwardedRequest& request) {
  const std::size_t encoded = request.body ? request.body->size() : 0;
  const std::size_t decoded = encoded / 4 * 3;
  const std::size_t fields = request.request_id.size() + request.forward_url.size() + request.method.size() +
                             request.path.size() + header_bytes(request.headers);
  return std::max(fields + encoded + decoded, 2 * (fields + decoded));
}

std::size_t sent_request_bytes(const http::Request& request) {
  std::size_t bytes = request.method.size() + request.url.size() + (request.body ? request.body->size() : 0);
  for (const auto& header : request.headers) bytes += header.name.size() + header.value.size();
  return 2 * bytes;
}

// The body length the head fixes, if it does (a transfer coding overrides a Content-Length).
std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  if (head.header("Transfer-Encoding")) return std::nullopt;
  const auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto parsed = std::from_chars(value->data(), end, length);
  if (parsed.ec != std::errc{} || parsed.ptr != end) return std::nullopt;
  return length;
}

// The most body bytes a read keeps: a body announced too large to fit the frame limit is only counted.
std::size_t kept_body_bytes(std::optional<std::uint64_t> announced) {
  if (!announced) return KEPT_BODY_LIMIT;
  return *announced > KEPT_BODY_LIMIT ? 0 : static_cast<std::size_t>(*announced);
}

// Takes the first `limit` bytes of a body into the frame; the read goes on to count the rest, and a body found
// longer than that gives up the frame at once, since it cannot be sent.
// A frame that has given up holds nothing more of the budget.
struct BodyIntoFrame {
  ResponseFrameWriter& frame;
  async::ByteBudget::Reservation& held;
  std::size_t limit;
  std::uint64_t seen = 0;

  // False when the frame found no room to grow in the budget.
  bool take(std::string_view piece) {
    if (seen <= limit && seen + piece.size() > limit) {
      frame.abandon();
      held.release();
    }
    seen += piece.size();
    frame.add_body(piece);
    return !frame.refused();
  }
  // Small enough for the sink to hold without an allocation of its own.
  http::Exchange::Sink sink() {
    return [this](std::string_view piece) -> Result<void, std::string> {
      if (take(piece)) return {};
      held.release();
      return unexpected(std::string(OUTGROWN));
    };
  }
};

struct Outcome {
  std::string frame;  // empty when the body was too large to keep
  // Known without building the frame when the service's body was too large to keep.
  std::optional<std::uint64_t> oversized_frame;
  // Empty for the agent's own answers given before a response head came.
  async::ByteBudget::Reservation held;
};

Outcome own_outcome(const std::string& request_id, unsigned status) {
  return Outcome{wrap_for_pulsar(own_answer(request_id, status), request_id), std::nullopt, {}};
}

boost::asio::awaitable<Outcome> forward(ForwardedRequest& request, RequestHold hold, http::Client& client,
                                        const async::ByteBudget& budget, std::chrono::milliseconds timeout) {
  const auto& id = request.request_id;
  const auto target = target_address(request.forward_url, request.path);
  log_target.debug("Skelmar tunnel: forwarding {} {} (request_id={})", request.method, target, id);

  const auto method = text::to_upper(request.method);
  if (!text::is_token(method)) co_return own_outcome(id, BAD_REQUEST);
  if (hold.refused) {
    log_target.error("Skelmar tunnel: forward failed for {}: {}", id, *hold.refused);
    co_return own_outcome(id, BAD_GATEWAY);
  }

  // Redirects are left unfollowed: the cloud gets the service's answer as the service sent it.
  http::Request out;
  out.method = method;
  out.url = target;
  out.timeout = timeout;
  for (auto& [name, value] : request.headers) {
    const auto lower = text::to_lower(name);
    if (std::find(UNFORWARDED_HEADERS.begin(), UNFORWARDED_HEADERS.end(), lower) != UNFORWARDED_HEADERS.end()) {
      continue;
    }
    out.headers.push_back(http::Header{name, std::move(value)});
  }
  if (request.body) {
    auto body = base64::decode(*request.body);
    // The handler may wait long for the service and for room in the budget: it keeps one copy of the body.
    request.body.reset();
    if (!body) {
      log_target.warn("Skelmar tunnel: bad body encoding for {}: {}", id, body.error());
      co_return own_outcome(id, BAD_REQUEST);
    }
    out.body = std::move(body).value();
  }
  hold.held.shrink_to(sent_request_bytes(out));

  if (const auto refused = unsendable(out)) {
    log_target.error("Skelmar tunnel: forward failed for {}: {}", id, *refused);
    co_return own_outcome(id, BAD_GATEWAY);
  }

  auto exchange = co_await client.open(std::move(out));
  hold.held.release();
  if (!exchange) {
    log_target.error("Skelmar tunnel: forward failed for {}: {}", id, exchange.error().text());
    co_return own_outcome(id, BAD_GATEWAY);
  }

  TunnelMessage::Response response{id, static_cast<std::uint16_t>(exchange->status()), {}, std::nullopt};
  for (const auto& header : exchange->head().headers) {
    if (!text::is_printable_text(header.value)) continue;
    response.headers.insert_or_assign(text::to_lower(header.name), header.value);
  }

  const auto announced = announced_length(exchange->head());
  const std::size_t keep = kept_body_bytes(announced);
  ResponseFrameWriter frame(response, id);
  // A kept body fits the frame limit, so its frame's length fits a size_t.
  const auto largest_frame = static_cast<std::size_t>(frame.frame_length(keep));
  auto held = budget.take_now(0);
  if (announced) {
    held = co_await budget.acquire(largest_frame);
    // The frame's length is known, and its text is made at that length in one go.
    frame.reserve(largest_frame, largest_frame);
  }
  frame.set_allowance([&held](std::size_t capacity) { return held.try_grow_to(capacity); });
  if (!announced) frame.reserve(static_cast<std::size_t>(frame.frame_length(0)), largest_frame);
  BodyIntoFrame body{frame, held, keep};
  auto read = co_await exchange->read_body_to(body.sink());
  if (!read) {
    // Its time-out included: the head was in, so the failure is the body's.
    log_target.error("Skelmar tunnel: failed to read response body for {}: {}", id, read.error().text());
    co_return own_outcome(id, BAD_GATEWAY);
  }
  if (*read > keep) {
    log_target.debug("Skelmar tunnel: response {} for request_id={}", response.status, id);
    co_return Outcome{std::string(), frame.frame_length(*read), {}};
  }
  auto text = std::move(frame).finish();
  if (text.empty()) {
    // The frame's last bytes found no room: the same failure as a body that found none.
    log_target.error("Skelmar tunnel: failed to read response body for {}: {}", id, OUTGROWN);
    co_return own_outcome(id, BAD_GATEWAY);
  }
  log_target.debug("Skelmar tunnel: response {} for request_id={}", response.status, id);
  co_return Outcome{std::move(text), std::nullopt, std::move(held)};
}

// Puts `frame` on the queue with its share of the budget: `held` cut to the frame's length, or, for the agent's
// own answers that come with nothing held, the frame's length taken at once. False when the queue is closed.
// `done` is set once the queue has taken the frame or was found closed: the request has had its one answer.
boost::asio::awaitable<bool> queue_frame(ProducerQueueSender& queue, const async::ByteBudget& budget,
                                         async::ByteBudget::Reservation held, std::string frame, bool& done) {
  if (held.bytes() >= frame.size()) {
    held.shrink_to(frame.size());
  } else {
    held.release();
    held = budget.take_now(frame.size());
  }
  ProducerFrame item{std::move(frame), std::move(held)};
  const bool sent = co_await queue.send(std::move(item));
  done = true;
  co_return sent;
}

boost::asio::awaitable<void> deliver(ProducerQueueSender& queue, const async::ByteBudget& budget,
                                     const std::string& id, Outcome outcome, bool& done) {
  const std::uint64_t length = outcome.oversized_frame ? *outcome.oversized_frame : outcome.frame.size();
  if (length > RESPONSE_SIZE_LIMIT) {
    log_target.error("Skelmar tunnel: response too large ({} bytes, limit {}) for {}, sending 502", length,
                     RESPONSE_SIZE_LIMIT, id);
    // The frame's memory goes before the wait for room in the queue, which may be long.
    outcome.frame = std::string();
    auto replacement = wrap_for_pulsar(own_answer(id, BAD_GATEWAY), id);
    co_await queue_frame(queue, budget, std::move(outcome.held), std::move(replacement), done);
    co_return;
  }
  log_target.info("Skelmar tunnel: sending response for {} ({} bytes)", id, length);
  const bool sent = co_await queue_frame(queue, budget, std::move(outcome.held), std::move(outcome.frame), done);
  if (sent) {
    log_target.info("Skelmar tunnel: response sent for {} ({} bytes)", id, length);
  } else {
    log_target.error("Skelmar tunnel: failed to send response for {}: {}", id, "channel closed");
  }
}

}  // namespace

std::uint64_t producer_frame_length(const TunnelMessage::Response& response, const std::string& request_id,
                                    std::uint64_t body_bytes) {
  return ResponseFrameWriter(response, request_id).frame_length(body_bytes);
}

std::optional<async::ByteBudget::Reservation> hold_frame(const async::ByteBudget& requests, std::size_t frame_length) {
  auto held = requests.take_now(0);
  if (!held.try_grow_to(frame_length)) return std::nullopt;
  return held;
}

RequestHold hold_request(ForwardedRequest& request, std::optional<async::ByteBudget::Reservation> frame_held,
                         std::size_t frame_length) {
  const std::size_t needed = unwrapped_request_bytes(request);
  if (frame_held && frame_held->try_grow_to(needed)) {
    frame_held->shrink_to(needed);
    return RequestHold{std::move(*frame_held), std::nullopt};
  }
  HeaderMap().swap(request.headers);
  request.body.reset();
  auto why =
      fmt::format("no room for the request's {} bytes in the tunnel's request budget", std::max(needed, frame_length));
  return RequestHold{{}, std::move(why)};
}

ForwardedRequest ForwardedRequest::from(TunnelMessage::Request request) {
  return ForwardedRequest{std::move(request.request_id), std::move(request.forward_url), std::move(request.method),
                          std::move(request.path),       std::move(request.headers),     std::move(request.body)};
}

boost::asio::awaitable<void> handle_forwarded_request(ForwardedRequest request, std::shared_ptr<http::Client> client,
                                                      ProducerQueueSender queue, async::ByteBudget budget,
                                                      std::chrono::milliseconds timeout, RequestHold hold) {
  const std::string id = request.request_id;
  // Whatever goes wrong, the request gets its one answer: what the HTTP layer throws on a request it cannot
  // build or send is a failed forward like any other.
  std::optional<Outcome> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(co_await forward(request, std::move(hold), *client, budget, timeout));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_target.error("Skelmar tunnel: forward failed for {}: {}", id, async::describe(failure));
    outcome.emplace(own_outcome(id, BAD_GATEWAY));
  }
  bool done = false;
  try {
    co_await deliver(queue, budget, id, std::move(*outcome), done);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  log_target.error("Skelmar tunnel: failed to send response for {}: {}", id, async::describe(failure));
  if (done) co_return;
  try {
    auto replacement = own_outcome(id, BAD_GATEWAY);
    co_await queue_frame(queue, budget, std::move(replacement.held), std::move(replacement.frame), done);
  } catch (...) {
    // Nothing is left to answer with; the record above says what was lost.
  }
}

}  // namespace velmora::parts::skelmar
