// The route table as `ip --json route list` prints it, read for the local-state report, and the report written.
#include "fuzz_support.hpp"
#include "parts/api/get_local_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::parts::api::get_local_state;
  const auto state = local_state_from_ip_output(velmora::fuzz::text_of(data, size));
  if (!state) return 0;
  // Routes read from UTF-8 text always write.
  CORVANE_FUZZ_CHECK(state->to_json().has_value());
  return 0;
}
