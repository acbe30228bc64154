// A consumer message of the command-and-control link: the envelope, its base64 payload as UTF-8, and whether the
// payload is acknowledged.
#include "fuzz_support.hpp"
#include "parts/cc/cc_handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::parts::cc::cc_handler;
  const auto text = velmora::fuzz::text_of(data, size);
  (void)acknowledged(text);
  const auto envelope = read_envelope(text);
  if (!envelope) return 0;
  (void)message_ack(envelope->message_id);
  const auto payload = envelope->decode_payload();
  if (payload) (void)acknowledged(*payload);
  return 0;
}
