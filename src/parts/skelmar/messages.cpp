#include "parts/skelmar/messages.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/json/writer.hpp"

namespace velmora::parts::skelmar {

namespace {

const std::vector<std::string_view> message_tags{"request", "response"};

void append_headers(std::string& out, const HeaderMap& headers) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, name);
    out += ':';
    json::append_quoted(out, value);
  }
  out += '}';
}

// Written ahead of the payload, and after it.
constexpr std::string_view PAYLOAD_START = "{\"payload\":\"";
constexpr std::string_view CONTEXT_MEMBER = "\",\"context\":";
// The closing brace and the quotes around the context.
constexpr std::size_t FRAME_SLACK = 3;
constexpr std::string_view BODY_MEMBER = ",\"body\":";
// A finished frame keeps at most this share of its length as unused room.
constexpr std::size_t UNUSED_SHARE = 16;
// A message without a body ends so; with one, the body's base64 stands between a quote and a quote and brace.
constexpr std::string_view NULL_BODY = "null}";
constexpr std::size_t QUOTED_BODY_EXTRA = 3;
// Body bytes encoded at a time on their way into the payload: small enough for the stack.
constexpr std::size_t BODY_CHUNK = 3 * 1024;

std::uint64_t base64_length(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// A response up to its "body" member's value.
void append_response_head(std::string& out, const TunnelMessage::Response& response) {
  out += "{\"type\":\"response\",\"request_id\":";
  json::append_quoted(out, response.request_id);
  out += ",\"status\":";
  out += std::to_string(response.status);
  out += ",\"headers\":";
  append_headers(out, response.headers);
  out += BODY_MEMBER;
}

// What follows the payload: its closing quote, then the context.
void append_context(std::string& frame, std::string_view context) {
  frame += CONTEXT_MEMBER;
  json::append_quoted(frame, context);
  frame += '}';
}

void append_body(std::string& out, const std::optional<std::string>& body) {
  if (body) {
    json::append_quoted(out, *body);
  } else {
    out += "null";
  }
}

}  // namespace

std::string PulsarConsumerAck::to_text() const {
  std::string out = "{\"messageId\":";
  json::append_quoted(out, messageId);
  out += '}';
  return out;
}

std::string PulsarProducerMessage::to_text() const {
  std::string out;
  out.reserve(payload.size() + context.size() + 32);
  out += "{\"payload\":";
  json::append_quoted(out, payload);
  out += ",\"context\":";
  json::append_quoted(out, context);
  out += '}';
  return out;
}

std::string to_json_text(const TunnelMessage& message) {
  std::string out;
  if (const auto* request = std::get_if<TunnelMessage::Request>(&message.value)) {
    out += "{\"type\":\"request\",\"request_id\":";
    json::append_quoted(out, request->request_id);
    out += ",\"guid\":";
    json::append_quoted(out, request->guid);
    out += ",\"forward_url\":";
    json::append_quoted(out, request->forward_url);
    out += ",\"method\":";
    json::append_quoted(out, request->method);
    out += ",\"path\":";
    json::append_quoted(out, request->path);
    out += ",\"headers\":";
    append_headers(out, request->headers);
    out += BODY_MEMBER;
    append_body(out, request->body);
  } else {
    const auto& response = std::get<TunnelMessage::Response>(message.value);
    out.reserve((response.body ? response.body->size() : 0) + 256);
    append_response_head(out, response);
    append_body(out, response.body);
  }
  out += '}';
  return out;
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  // The base64 text needs no escaping: it goes straight into the frame.
  const auto text = to_json_text(message);
  std::string frame;
  frame.reserve(PAYLOAD_START.size() + base64::encoded_length(text.size()) + CONTEXT_MEMBER.size() +
                context.size() + FRAME_SLACK);
  frame += PAYLOAD_START;
  base64::StreamEncoder payload;
  payload.add(text, frame);
  payload.finish(frame);
  append_context(frame, context);
  return frame;
}

ResponseFrameWriter::ResponseFrameWriter(const TunnelMessage::Response& response, std::string_view context) {
  append_response_head(head_, response);
  append_context(frame_end_, context);
}

std::uint64_t ResponseFrameWriter::frame_length(std::uint64_t body_bytes) const {
  const std::uint64_t body = body_bytes > 0 ? QUOTED_BODY_EXTRA + base64_length(body_bytes) : NULL_BODY.size();
  return PAYLOAD_START.size() + base64_length(head_.size() + body) + frame_end_.size();
}

void ResponseFrameWriter::reserve(std::size_t expected, std::size_t limit) {
  limit_ = limit;
  const auto wanted = std::min(expected, limit);
  make_room(wanted, wanted);
}

bool ResponseFrameWriter::make_room(std::size_t wanted, std::size_t needed) {
  if (abandoned_) return false;
  if (needed <= frame_.capacity()) return true;
  if (allowance_ && !allowance_(wanted)) {
    wanted = needed;
    if (!allowance_(wanted)) return refuse();
  }
  frame_.reserve(wanted);
  // The library may round a growth up (libstdc++ at least doubles): what is held is what the text took.
  if (allowance_ && frame_.capacity() > wanted && !allowance_(frame_.capacity())) return refuse();
  return true;
}

bool ResponseFrameWriter::refuse() {
  refused_ = true;
  abandon();
  return false;
}

void ResponseFrameWriter::start() {
  started_ = true;
  frame_ += PAYLOAD_START;
  add_message_text(head_);
  std::string().swap(head_);
}

void ResponseFrameWriter::add_body(std::string_view piece) {
  if (piece.empty() || abandoned_) return;
  if (!started_) start();
  if (!has_body_) {
    add_message_text("\"");
    has_body_ = true;
  }
  // The body's base64 passes through a small buffer on its way into the payload's base64.
  std::array<char, BODY_CHUNK / 3 * 4 + base64::StreamEncoder::FINAL_SYMBOLS> symbols;
  while (!piece.empty()) {
    const auto chunk = piece.substr(0, BODY_CHUNK);
    piece.remove_prefix(chunk.size());
    const char* end = body_.add(chunk, symbols.data());
    add_message_text(std::string_view(symbols.data(), static_cast<std::size_t>(end - symbols.data())));
  }
}

void ResponseFrameWriter::abandon() {
  abandoned_ = true;
  std::string().swap(frame_);
}

std::string ResponseFrameWriter::finish() && {
  if (abandoned_) return {};
  if (!started_) start();
  if (has_body_) {
    std::array<char, base64::StreamEncoder::FINAL_SYMBOLS + 2> last;
    char* end = body_.finish(last.data());
    *end++ = '"';
    *end++ = '}';
    add_message_text(std::string_view(last.data(), static_cast<std::size_t>(end - last.data())));
  } else {
    add_message_text(NULL_BODY);
  }
  std::array<char, base64::StreamEncoder::FINAL_SYMBOLS> last;
  const char* end = message_.finish(last.data());
  const auto last_symbols = static_cast<std::size_t>(end - last.data());
  // Exactly what is left, so that a frame whose length was known is never moved.
  const std::size_t length = frame_.size() + last_symbols + frame_end_.size();
  if (!make_room(length, length)) return {};
  frame_.append(last.data(), last_symbols);
  frame_ += frame_end_;
  // The frame's length is what its memory is counted at: room left by a guess gone wrong (a Content-Length
  // without a body, as a HEAD answer has) or by growing is given back.
  if (frame_.capacity() - frame_.size() > frame_.size() / UNUSED_SHARE) frame_.shrink_to_fit();
  return std::move(frame_);
}

void ResponseFrameWriter::add_message_text(std::string_view text) {
  if (abandoned_) return;
  const std::size_t needed = frame_.size() + message_.symbols_for(text.size());
  if (needed > frame_.capacity()) {
    // Doubling, but not past the limit while the frame fits in it.
    std::size_t grown = frame_.capacity() * 2;
    if (needed <= limit_) grown = std::min(grown, limit_);
    if (!make_room(std::max(needed, grown), needed)) return;
  }
  message_.add(text, frame_);
}

namespace {

// `release_frame` is called once the frame has been read and is no longer needed.
template <typename Release>
Result<Unwrapped, UnwrapError> unwrap_releasing(std::string_view frame, Release release_frame) {
  auto consumer_message = json::from_text<PulsarConsumerMessage>(frame);
  release_frame();
  if (!consumer_message) return unexpected(UnwrapError{consumer_message.error().text()});
  auto payload = base64::decode(consumer_message->payload);
  std::string().swap(consumer_message->payload);
  if (!payload) return unexpected(UnwrapError{std::move(payload).error()});
  auto message = json::from_text<TunnelMessage>(*payload);
  if (!message) return unexpected(UnwrapError{message.error().text()});
  return Unwrapped{std::move(message).value(), std::move(consumer_message->messageId)};
}

}  // namespace

Result<Unwrapped, UnwrapError> unwrap_from_pulsar(std::string_view frame) {
  return unwrap_releasing(frame, [] {});
}

Result<Unwrapped, UnwrapError> unwrap_taken_frame(std::string frame) {
  return unwrap_releasing(frame, [&frame] { std::string().swap(frame); });
}

}  // namespace velmora::parts::skelmar

namespace velmora::json {

Result<parts::skelmar::TunnelMessage, Error> Reader<parts::skelmar::TunnelMessage>::read(const Node& node) {
  using parts::skelmar::TunnelMessage;
  auto tag = read_internal_tag(node, "type", "internally tagged enum TunnelMessage", parts::skelmar::message_tags);
  if (!tag) return unexpected(std::move(tag).error());
  if (*tag == 0) {
    auto request = json::read<TunnelMessage::Request>(node);
    if (!request) return unexpected(std::move(request).error());
    return TunnelMessage{std::move(request).value()};
  }
  auto response = json::read<TunnelMessage::Response>(node);
  if (!response) return unexpected(std::move(response).error());
  return TunnelMessage{std::move(response).value()};
}

}  // namespace velmora::json
