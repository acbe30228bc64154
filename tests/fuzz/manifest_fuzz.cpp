// The deployment manifest, from the parsed JSON value as the advisory's handler reads it, and each of its parts.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "parts/manifest.hpp"
#include "parts/program_id.hpp"
#include "platform/json/nesting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::parts::manifest;
  const auto value = json::parse_bounded(fuzz::text_of(data, size));
  if (value.is_discarded()) return 0;
  if (const auto manifest = DeploymentManifest::deserialize(value)) {
    (void)parts::is_deployable_program_id(manifest->program.id);
  } else {
    (void)manifest.error().text();
  }
  (void)DeploymentManifestRegistry::deserialize(value);
  (void)DeploymentManifestProgram::deserialize(value);
  (void)DeploymentManifestAccessibility::deserialize(value);
  return 0;
}
