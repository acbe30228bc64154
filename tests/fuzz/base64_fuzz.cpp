// Base64 and the UTF-8 checks: a strict decode gives bytes that encode back to the same text, an encode (whole or
// in pieces) decodes back to the bytes, and a valid text is left as it is by the lossy repair.
#include "fuzz_support.hpp"
#include "platform/base64.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto text = fuzz::text_of(data, size);
  if (const auto decoded = base64::decode(text)) CORVANE_FUZZ_CHECK(base64::encode(*decoded) == text);

  const auto encoded = base64::encode(text);
  CORVANE_FUZZ_CHECK(encoded.size() == base64::encoded_length(text.size()));
  const auto back = base64::decode(encoded);
  CORVANE_FUZZ_CHECK(back.has_value() && *back == text);

  // In pieces whose sizes the first byte chooses.
  base64::StreamEncoder stream;
  std::string pieces;
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (std::size_t at = 0; at < text.size(); at += step) stream.add(text.substr(at, step), pieces);
  stream.finish(pieces);
  CORVANE_FUZZ_CHECK(pieces == encoded);

  const bool valid = utf8::is_valid(text);
  const auto repaired = utf8::lossy(text);
  if (valid) CORVANE_FUZZ_CHECK(repaired == text);
  CORVANE_FUZZ_CHECK(utf8::is_valid(repaired));
  (void)utf8::trim(text);
  return 0;
}
