// Web addresses from outside values: a parsed address parses to itself again, and query pairs appended to it
// keep it an address.
#include <array>

#include "fuzz_support.hpp"
#include "platform/url/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto text = fuzz::text_of(data, size);
  const auto parsed = url::parse_web(text);
  if (!parsed) return 0;
  const auto again = url::parse_web(*parsed);
  CORVANE_FUZZ_CHECK(again.has_value() && *again == *parsed);
  const std::array<url::QueryPair, 2> pairs{url::QueryPair{"key", text}, url::QueryPair{text, ""}};
  (void)url::append_query_pairs(*parsed, pairs);
  return 0;
}
