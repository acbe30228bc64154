// The cloud's answer listing the channel grants, as the channel manager reads it.
#include <nlohmann/json.hpp>

#include "channel_manager/api_response.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto grants = json::from_text<std::vector<channel_manager::ChannelGrant>>(fuzz::text_of(data, size));
  if (!grants) (void)grants.error().text();
  return 0;
}
