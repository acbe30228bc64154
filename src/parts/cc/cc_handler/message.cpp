#include <exception>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_handler/log_target.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/json/nesting.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;

using detail::log_target;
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

Result<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = base64::decode(payload);
  if (!bytes) return unexpected("Message envelope base64 decode error: " + bytes.error());
  if (auto fault = utf8::first_fault(*bytes)) return unexpected("Could not convert decoded bytes to utf8: " + *fault);
  return std::move(*bytes);
}

std::optional<MessageEnvelope> read_envelope(std::string_view text) {
  auto record = json::from_text<EnvelopeRecord>(text);
  if (!record) return std::nullopt;
  return MessageEnvelope{std::move(record->message_id), std::move(record->payload)};
}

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
  return type != value.end() && type->is_string() && type->get_ref<const std::string&>() != REMOVE_PROGRAM;
}

asio::awaitable<void> pre_prepare_message_proc(const std::string& text, websocket::Connection& connection,
                                               const LinkHooks& hooks, SharedChannelManager channel_manager,
                                               SharedProgramLogsCurrent program_logs_current) {
  const auto envelope = read_envelope(text);
  if (!envelope) {
    log_target.info("Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log_target.info("Error: {}", payload.error());
    co_return;
  }
  // A failing handler ends its command, never the link: the message is then treated as handled.
  std::exception_ptr failure;
  try {
    co_await hooks.dispatch(*payload, std::move(channel_manager), std::move(program_logs_current));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_target.error("Handler for message {} failed: {}", envelope->message_id, async::describe(failure));
  if (!acknowledged(*payload)) co_return;
  const auto sent = co_await connection.send_text(message_ack(envelope->message_id));
  if (sent) {
    log_target.info("Sent ACK for message");
  } else {
    log_target.error("Failed to send ACK: {}", sent.error());
  }
}

}  // namespace velmora::parts::cc::cc_handler
