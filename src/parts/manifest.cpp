/*
 * Each deserialize passes the already parsed JSON to json::from_value, which reads the members
 * listed in that type's json_record in manifest.hpp. For DeploymentManifest, the nested registry,
 * program and accessibility objects are read through their own records.
 */
#include "parts/manifest.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::manifest {

Result<DeploymentManifestRegistry, json::Error> DeploymentManifestRegistry::deserialize(const nlohmann::json& value) {
  return json::from_value<DeploymentManifestRegistry>(value);
}

Result<DeploymentManifestProgram, json::Error> DeploymentManifestProgram::deserialize(const nlohmann::json& value) {
  return json::from_value<DeploymentManifestProgram>(value);
}

Result<DeploymentManifestAccessibility, json::Error> DeploymentManifestAccessibility::deserialize(
    const nlohmann::json& value) {
  return json::from_value<DeploymentManifestAccessibility>(value);
}

Result<DeploymentManifest, json::Error> DeploymentManifest::deserialize(const nlohmann::json& value) {
  return json::from_value<DeploymentManifest>(value);
}

}  // namespace velmora::parts::manifest
