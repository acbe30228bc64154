#include "parts/skelmar/messages.hpp"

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
    out += ",\"body\":";
    append_body(out, request->body);
  } else {
    const auto& response = std::get<TunnelMessage::Response>(message.value);
    out.reserve((response.body ? response.body->size() : 0) + 256);
    out += "{\"type\":\"response\",\"request_id\":";
    json::append_quoted(out, response.request_id);
    out += ",\"status\":";
    out += std::to_string(response.status);
    out += ",\"headers\":";
    append_headers(out, response.headers);
    out += ",\"body\":";
    append_body(out, response.body);
  }
  out += '}';
  return out;
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return PulsarProducerMessage{base64::encode(to_json_text(message)), std::string(context)}.to_text();
}

Result<Unwrapped, UnwrapError> unwrap_from_pulsar(std::string_view frame) {
  auto consumer_message = json::from_text<PulsarConsumerMessage>(frame);
  if (!consumer_message) return unexpected(UnwrapError{consumer_message.error().text()});
  auto payload = base64::decode(consumer_message->payload);
  if (!payload) return unexpected(UnwrapError{std::move(payload).error()});
  auto message = json::from_text<TunnelMessage>(*payload);
  if (!message) return unexpected(UnwrapError{message.error().text()});
  return Unwrapped{std::move(message).value(), std::move(consumer_message->messageId)};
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
