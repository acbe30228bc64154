/*
 * Declares the four structs a deployment manifest is read into, and a json_record for each that
 * pairs a camelCase JSON key with a member. DeploymentManifest holds the other three as the
 * objects under "registry", "program" and "accessibility". The defaulted operator== compares every
 * member, so two manifests are equal only when all their fields, nested ones included, match.
 */
#pragma once
// The deployment manifest: the "data" of a "deploy:advise" message.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "platform/json/reader.hpp"
#include "platform/result.hpp"

namespace velmora::parts::manifest {

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;  // goes to the Docker Engine only: never logged, never stored
  friend bool operator==(const DeploymentManifestRegistry&, const DeploymentManifestRegistry&) = default;
  static Result<DeploymentManifestRegistry, json::Error> deserialize(const nlohmann::json& value);
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::string bundle_url;
  std::string image_name;
  friend bool operator==(const DeploymentManifestProgram&, const DeploymentManifestProgram&) = default;
  static Result<DeploymentManifestProgram, json::Error> deserialize(const nlohmann::json& value);
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;
  friend bool operator==(const DeploymentManifestAccessibility&, const DeploymentManifestAccessibility&) = default;
  static Result<DeploymentManifestAccessibility, json::Error> deserialize(const nlohmann::json& value);
};

struct DeploymentManifest {
  std::string device_name;
  std::string build_id;
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;
  friend bool operator==(const DeploymentManifest&, const DeploymentManifest&) = default;
  // From an already parsed value: members in key order, a repeated key keeps its last value.
  static Result<DeploymentManifest, json::Error> deserialize(const nlohmann::json& value);
};

constexpr auto json_record(json::Tag<DeploymentManifestRegistry>) {
  using R = DeploymentManifestRegistry;
  return json::record<R>("struct DeploymentManifestRegistry", json::field("host", &R::host),
                         json::field("username", &R::username), json::field("password", &R::password));
}

// The JSON keys differ from the member names: bundle_url is read from "bundleUrl" and image_name
// from "imageName".
constexpr auto json_record(json::Tag<DeploymentManifestProgram>) {
  using P = DeploymentManifestProgram;
  return json::record<P>("struct DeploymentManifestProgram", json::field("id", &P::id), json::field("name", &P::name),
                         json::field("bundleUrl", &P::bundle_url), json::field("imageName", &P::image_name));
}

// "deviceScreenAppUrl" and "appIcon" fill std::optional members. "isVisibleOnDeviceAppScreen"
// fills a bool that starts out false.
constexpr auto json_record(json::Tag<DeploymentManifestAccessibility>) {
  using A = DeploymentManifestAccessibility;
  return json::record<A>("struct DeploymentManifestAccessibility",
                         json::field("isVisibleOnDeviceAppScreen", &A::is_visible_on_device_app_screen),
                         json::field("deviceScreenAppUrl", &A::device_screen_app_url),
                         json::field("appIcon", &A::app_icon));
}

// The "registry", "program" and "accessibility" fields have struct types, and each is read with
// the record defined above for that type.
constexpr auto json_record(json::Tag<DeploymentManifest>) {
  using M = DeploymentManifest;
  return json::record<M>("struct DeploymentManifest", json::field("deviceName", &M::device_name),
                         json::field("buildId", &M::build_id), json::field("registry", &M::registry),
                         json::field("program", &M::program), json::field("accessibility", &M::accessibility));
}

}  // namespace velmora::parts::manifest
