/*
 * Builds the Docker create request for a program container: labels from the manifest's
 * accessibility settings and program name, a host bind of the program's bundle directory, and a
 * JSON body with a restart policy, host networking and privileged mode.
 */
#include "parts/deploy/program_container.hpp"

#include <nlohmann/json.hpp>

#include "parts/deploy/zip_manager.hpp"
#include "parts/surroundings.hpp"
#include "platform/json/writer.hpp"

namespace velmora::parts::deploy {
namespace {

// The container comes back after any exit, and after a restart of the device.
constexpr std::string_view RESTART_POLICY = "always";
// Sent as MaximumRetryCount together with the "always" policy.
constexpr int UNLIMITED_RETRIES = 0;
constexpr std::string_view NETWORK_MODE = "host";

std::string label_text(const std::optional<std::string>& value) {
  // An absent manifest value becomes the NO_LABEL_VALUE placeholder, so all four labels are always
  // present.
  return value ? *value : std::string(NO_LABEL_VALUE);
}

}  // namespace

std::map<std::string, std::string> app_labels(const manifest::DeploymentManifest& manifest) {
  const auto& accessibility = manifest.accessibility;
  return {
      {std::string(IS_VISIBLE_LABEL), accessibility.is_visible_on_device_app_screen ? "true" : "false"},
      {std::string(APP_URL_LABEL), label_text(accessibility.device_screen_app_url)},
      {std::string(APP_ICON_LABEL), label_text(accessibility.app_icon)},
      {std::string(APP_NAME_LABEL), manifest.program.name},
  };
}

std::string bundle_bind(std::string_view program_id) {
  // E.g. programs_dir "/opt/programs" and id "p1" give "/opt/programs/p1" followed by
  // BUNDLE_MOUNT; the added slash keeps a programs_dir without one from running into the id.
  std::string bind = ZipManager::ensure_trailing_slash(surroundings()->programs_dir.string());
  bind += program_id;
  bind += BUNDLE_MOUNT;
  return bind;
}

Result<std::string, std::string> create_request_body(const ProgramContainer& container) {
  // ordered_json keeps insertion order, so Cmd, when present, comes before Image in the body text.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Without hard realtime no Cmd is set and the image's own command runs.
  if (container.hard_realtime) {
    auto& command = body["Cmd"] = nlohmann::ordered_json::array();
    for (const auto part : HARD_REALTIME_COMMAND) command.push_back(part);
  }
  body["Image"] = container.image;
  auto& labels = body["Labels"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : container.labels) labels[name] = value;
  body["HostConfig"] = nlohmann::ordered_json{
      {"Binds", nlohmann::ordered_json::array({container.bind})},
      {"NetworkMode", NETWORK_MODE},
      {"RestartPolicy", {{"Name", RESTART_POLICY}, {"MaximumRetryCount", UNLIMITED_RETRIES}}},
      {"Privileged", true},
  };
  return json::to_text(body);
}

}  // namespace velmora::parts::deploy
