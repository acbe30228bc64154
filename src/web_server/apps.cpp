/*
 * Builds the launcher's app list from the local Docker Engine. local_docker_client connects,
 * running_containers lists the running containers and decodes each one through json_record,
 * app_info_from_container turns a labelled container into an AppInfo, and get_visible_apps_json
 * wraps the apps with the device name into one JSON text. Each failure along the way becomes the
 * text of an unexpected result, while a container without the needed labels is only logged and
 * dropped. Nothing is cached: each call of get_visible_apps_json connects, lists and reads the
 * configuration afresh.
 */
#include "web_server/apps.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/program_container.hpp"
#include "platform/docker/client.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"
#include "web_server/log_target.hpp"

namespace velmora::web_server {

// Only the Engine's "Names" and "Labels" keys are mapped, onto the two optional fields of
// ContainerSummary.
constexpr auto json_record(json::Tag<ContainerSummary>) {
  return json::record<ContainerSummary>("struct ContainerSummary", json::field("Names", &ContainerSummary::names),
                                        json::field("Labels", &ContainerSummary::labels));
}

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Some(["/a", "/b"]) or None.
std::string debug_names(const std::optional<std::vector<std::string>>& names) {
  // A container listed without "Names" is shown as None in the skip message.
  if (!names) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ", ";
    // fmt's debug format quotes and escapes each name, so {"/web", "/db"} gives Some(["/web",
    // "/db"]).
    out += fmt::format("{:?}", (*names)[i]);
  }
  return out + "])";
}

// {"key": "value", ...}
std::string debug_labels(const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : labels) {
    // std::exchange returns true only on the first pass, so no separator goes before the first
    // pair.
    if (!std::exchange(first, false)) out += ", ";
    // Pairs come out in the std::map's key order, not in the Engine's order.
    out += fmt::format("{:?}: {:?}", key, value);
  }
  return out + "}";
}

std::optional<std::string> label(const std::map<std::string, std::string>& labels, std::string_view key) {
  // The key is copied into a std::string because find on this map takes the map's own key type.
  const auto it = labels.find(std::string(key));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

// The page shows the apps of this device's own Engine, whatever other endpoint "DOCKER_HOST" may name.
Result<docker::Client, std::string> local_docker_client() {
  auto endpoint = docker::local_endpoint_from_environment();
  if (!endpoint) return unexpected(std::move(endpoint).error());
  return docker::Client(std::move(*endpoint), docker::DEFAULT_ANSWER_LIMIT);
}

asio::awaitable<Result<std::vector<ContainerSummary>, std::string>> running_containers(const docker::Client& client) {
  // g++ 12 coroutine rule: see src/platform/README.md
  docker::Query query{{"all", "false"}, {"size", "false"}, {"filters", "{}"}};
  auto request = client.request("GET", "/containers/json", std::move(query));
  auto listed = co_await std::move(request);
  // A failed request keeps only its error text, which the caller prefixes.
  if (!listed) co_return unexpected(listed.error().text());
  // One entry that fails to decode fails the whole list.
  auto containers = json::from_value<std::vector<ContainerSummary>>(*listed);
  if (!containers) co_return unexpected(containers.error().text());
  co_return std::move(*containers);
}

std::string device_name() {
  // The device name is read from the configuration on every call, and DEFAULT_DEVICE_NAME is used
  // when none is set.
  return parts::config::AgentConfig().get_device_name().value_or(std::string(DEFAULT_DEVICE_NAME));
}

}  // namespace

std::optional<AppInfo> app_info_from_container(const ContainerSummary& container) {
  if (!container.labels) {
    log_target.error("Container skipped (no labels): {}", debug_names(container.names));
    return std::nullopt;
  }
  const auto& labels = *container.labels;
  auto app_url = label(labels, parts::deploy::APP_URL_LABEL);
  const auto is_visible = label(labels, parts::deploy::IS_VISIBLE_LABEL);
  // Both labels are required, but only the exact value "true" makes an app visible, so "True" or
  // "1" gives is_visible false.
  if (!app_url || !is_visible) {
    log_target.error("Container skipped due to missing required labels: {}", debug_labels(labels));
    return std::nullopt;
  }
  auto name = label(labels, parts::deploy::APP_NAME_LABEL);
  auto icon = label(labels, parts::deploy::APP_ICON_LABEL);
  // A missing name or icon label gets the UNNAMED_APP or NO_ICON default instead of dropping the
  // app.
  return AppInfo{std::move(*app_url), *is_visible == "true", name ? std::move(*name) : std::string(UNNAMED_APP),
                 icon ? std::move(*icon) : std::string(NO_ICON)};
}

asio::awaitable<Result<std::string, std::string>> get_visible_apps_json() {
  const auto client = local_docker_client();
  // A client that cannot be built stops the call before any listing.
  if (!client) co_return unexpected(fmt::format("Failed to connect to Docker: {}", client.error()));
  const auto containers = co_await running_containers(*client);
  if (!containers) co_return unexpected(fmt::format("Failed to list containers: {}", containers.error()));

  Json list = Json::array();
  // Apps keep the Engine's listing order, and skipped containers leave no gap.
  for (const auto& container : *containers) {
    const auto app = app_info_from_container(container);
    if (!app) continue;
    // nlohmann::json keeps object keys sorted, so the written text lists appIcon, appUrl,
    // isVisible, name whatever the order here.
    list.push_back(Json{{"appIcon", app->app_icon},
                        {"appUrl", app->app_url},
                        {"isVisible", app->is_visible},
                        {"name", app->name}});
  }
  Json apps = Json::object();
  apps["deviceName"] = device_name();
  apps["list"] = std::move(list);
  Json document = Json::object();
  document["apps"] = std::move(apps);
  // Only this last step can fail after a successful listing.
  auto text = json::to_text(document);
  if (!text) co_return unexpected(fmt::format("Failed to serialize app info: {}", text.error()));
  co_return std::move(*text);
}

}  // namespace velmora::web_server
