// The consumer messages of the command-and-control link: reading an envelope and its payload, and the
// acknowledgement sent back.
#include "parts/cc/cc_handler.hpp"

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

// The one command type whose message acknowledged() refuses.
constexpr std::string_view REMOVE_PROGRAM = "request:remove-program";

struct EnvelopeRecord {
  std::string message_id;
  std::string payload;
};
constexpr auto json_record(json::Tag<EnvelopeRecord>) {
  return json::record<EnvelopeRecord>("struct MessageEnvelope", json::field("messageId", &EnvelopeRecord::message_id),
                                      json::field("payload", &EnvelopeRecord::payload));
}

}  // namespace

// Base64 first, then a UTF-8 check of the decoded bytes; either failure gives a message naming the
// step.
Result<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = base64::decode(payload);
  if (!bytes) return unexpected("Message envelope base64 decode error: " + bytes.error());
  if (auto fault = utf8::first_fault(*bytes)) return unexpected("Could not convert decoded bytes to utf8: " + *fault);
  return std::move(*bytes);
}

// Any read failure gives no value, and its reason is dropped.
std::optional<MessageEnvelope> read_envelope(std::string_view text) {
  auto record = json::from_text<EnvelopeRecord>(text);
  if (!record) return std::nullopt;
  return MessageEnvelope{std::move(record->message_id), std::move(record->payload)};
}

// Built as text: an id "a1" gives {"ack":true,"messageId":"a1"}, with append_quoted quoting the
// id.
std::string message_ack(std::string_view message_id) {
  std::string ack = R"({"ack":true,"messageId":)";
  json::append_quoted(ack, message_id);
  ack += '}';
  return ack;
}

bool acknowledged(std::string_view payload) {
  const auto value = json::parse_bounded(payload);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto type = value.find("type");
  // Unknown types count too: {"type":"x"} gives true, {"type":"request:remove-program"} gives
  // false, and malformed text, a non-object or a missing or non-string type give false.
  return type != value.end() && type->is_string() && type->get_ref<const std::string&>() != REMOVE_PROGRAM;
}

}  // namespace velmora::parts::cc::cc_handler
