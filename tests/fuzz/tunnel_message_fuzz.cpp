// The tunnel's consumer frames: the consumer message, its base64 payload and the tunnel message inside, read both
// wrapped and bare; a request as it would be checked before it is forwarded; a message written back and re-read.
#include "fuzz_support.hpp"
#include "parts/skelmar/messages.hpp"
#include "parts/skelmar/request_check.hpp"

namespace {

using namespace velmora;
using parts::skelmar::TunnelMessage;

void use(const TunnelMessage& message) {
  const auto text = parts::skelmar::to_json_text(message);
  // What the agent writes, it reads back.
  CORVANE_FUZZ_CHECK(json::from_text<TunnelMessage>(text).has_value());
  (void)parts::skelmar::wrap_for_pulsar(message, "context");
  const auto* request = std::get_if<TunnelMessage::Request>(&message.value);
  if (request == nullptr) return;
  http::Request out;
  out.method = request->method;
  out.url = request->forward_url + request->path;
  for (const auto& [name, value] : request->headers) out.headers.push_back(http::Header{name, value});
  if (request->body) {
    auto body = base64::decode(*request->body);
    if (!body) return;
    out.body = std::move(body).value();
  }
  (void)parts::skelmar::unsendable(out);
  (void)parts::skelmar::shown(out.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (auto unwrapped = parts::skelmar::unwrap_from_pulsar(text)) use(unwrapped->message);
  if (auto bare = json::from_text<TunnelMessage>(text)) use(*bare);
  return 0;
}
