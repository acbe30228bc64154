#pragma once
// The tunnel's messages and the broker frames that carry them. Requests arrive base64-wrapped inside consumer
// messages, each acknowledged by its message id; responses leave base64-wrapped inside producer frames. Pure
// functions, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/base64.hpp"
#include "platform/json/reader.hpp"
#include "platform/result.hpp"

namespace velmora::parts::skelmar {

using HeaderMap = std::unordered_map<std::string, std::string>;

// One JSON object on the wire: "type" ("request" or "response") beside the variant's fields.
struct TunnelMessage {
  // Cloud to agent.
  struct Request {
    std::string request_id;
    std::string guid;  // required on the wire, never used
    std::string forward_url;
    std::string method;
    std::string path;
    HeaderMap headers;
    std::optional<std::string> body;  // base64
  };
  // Agent to cloud.
  struct Response {
    std::string request_id;
    std::uint16_t status = 0;
    HeaderMap headers;                // names in lower case
    std::optional<std::string> body;  // base64; none for an empty body
  };

  std::variant<Request, Response> value;
};

constexpr auto json_record(json::Tag<TunnelMessage::Request>) {
  using R = TunnelMessage::Request;
  return json::record<R>("struct variant TunnelMessage::Request", json::field("request_id", &R::request_id),
                         json::field("guid", &R::guid), json::field("forward_url", &R::forward_url),
                         json::field("method", &R::method), json::field("path", &R::path),
                         json::field("headers", &R::headers), json::field("body", &R::body));
}

constexpr auto json_record(json::Tag<TunnelMessage::Response>) {
  using R = TunnelMessage::Response;
  return json::record<R>("struct variant TunnelMessage::Response", json::field("request_id", &R::request_id),
                         json::field("status", &R::status), json::field("headers", &R::headers),
                         json::field("body", &R::body));
}

// The consumer link's message; other members are ignored.
struct PulsarConsumerMessage {
  std::string payload;  // base64 of one TunnelMessage's JSON text
  std::string messageId;
};

constexpr auto json_record(json::Tag<PulsarConsumerMessage>) {
  return json::record<PulsarConsumerMessage>("struct PulsarConsumerMessage",
                                             json::field("payload", &PulsarConsumerMessage::payload),
                                             json::field("messageId", &PulsarConsumerMessage::messageId));
}

// The acknowledgement of one consumer message: {"messageId":"..."}.
struct PulsarConsumerAck {
  std::string messageId;
  std::string to_text() const;
};

// The producer link's frame: {"payload":"...","context":"..."}.
struct PulsarProducerMessage {
  std::string payload;
  std::string context;
  std::string to_text() const;
};

// The compact JSON text of a message: "type" first, then the fields in declared order, an absent body as null.
std::string to_json_text(const TunnelMessage& message);

// The producer frame for `message`, with `context` (the request id) beside its base64.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);

// Builds the producer frame of a response whose body arrives in pieces straight into the frame's text, in one
// pass over each piece: the frame is the one wrap_for_pulsar() makes of the response with the whole body, but
// neither the body, its base64 nor the message text is ever held apart from it.
class ResponseFrameWriter {
 public:
  // Everything but the body comes from `response`, whose body is not read.
  ResponseFrameWriter(const TunnelMessage::Response& response, std::string_view context);

  // The length of the frame with a body of `body_bytes` bytes. Counted in 64 bits: a body the service streams
  // may be longer than a 32-bit size_t can count.
  std::uint64_t frame_length(std::uint64_t body_bytes) const;
  // Asked before the text's memory grows to a capacity of the bytes given; a refusal gives the frame up.
  using Allowance = std::function<bool(std::size_t capacity)>;
  void set_allowance(Allowance allowance) { allowance_ = std::move(allowance); }

  // Takes `expected` bytes for the text at once (before the first piece); past them it grows in steps that
  // never go beyond `limit` while the frame fits in it.
  void reserve(std::size_t expected, std::size_t limit);

  void add_body(std::string_view piece);
  // Gives up the frame and its memory; later pieces are ignored and finish() gives an empty text.
  void abandon();
  // Whether the allowance refused memory the frame needed (and so the frame was given up), also after finish().
  bool refused() const { return refused_; }
  // The frame. An empty body is written as null.
  std::string finish() &&;

 private:
  void start();
  void add_message_text(std::string_view text);
  // Makes the text's capacity at least `wanted`, or `needed` when the allowance refuses more; false when the
  // frame was given up.
  bool make_room(std::size_t wanted, std::size_t needed);
  bool refuse();  // gives the frame up for want of room; false

  std::string head_;       // the message text up to the body, until it is encoded into the frame
  std::string frame_end_;  // what follows the payload: the context
  std::string frame_;
  std::size_t limit_ = 0;
  Allowance allowance_;
  base64::StreamEncoder body_;     // the body into the message's "body"
  base64::StreamEncoder message_;  // the message text into the frame's "payload"
  bool started_ = false;
  bool has_body_ = false;
  bool abandoned_ = false;
  bool refused_ = false;
};

struct UnwrapError {
  std::string text;  // the display text of the first failure
};

struct Unwrapped {
  TunnelMessage message;
  std::string message_id;
};

// Reads one consumer Text frame: the consumer message, its base64 payload, then the tunnel message.
Result<Unwrapped, UnwrapError> unwrap_from_pulsar(std::string_view frame);
// The same for a frame it takes over, whose memory (and then the payload's) it gives up as soon as it has been
// read: a frame may be tens of megabytes, and each layer of it is a few times that while it is read.
Result<Unwrapped, UnwrapError> unwrap_taken_frame(std::string frame);

}  // namespace velmora::parts::skelmar

namespace velmora::json {
template <>
struct Reader<parts::skelmar::TunnelMessage> {
  static Result<parts::skelmar::TunnelMessage, Error> read(const Node& node);
};
}  // namespace velmora::json
