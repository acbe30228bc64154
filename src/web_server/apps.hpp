#pragma once
// The launcher's app list, read from the labels of the running Docker containers.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::web_server {

// The app of a container that lacks "qvx.app.appName" or "qvx.app.appIcon" (the labels of parts/deploy).
inline constexpr std::string_view UNNAMED_APP = "Unnamed";
inline constexpr std::string_view NO_ICON = "none";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Corvane";

// One app of the launcher.
struct AppInfo {
  std::string app_url;
  bool is_visible = false;
  std::string name;
  std::string app_icon;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// What the launcher reads of one container in the Engine's list.
struct ContainerSummary {
  std::optional<std::vector<std::string>> names;
  std::optional<std::map<std::string, std::string>> labels;
};

// The app of a program container; nothing (and an ERROR line) for a container without the labels of one.
std::optional<AppInfo> app_info_from_container(const ContainerSummary& container);

// The apps document, {"apps":{"deviceName":...,"list":[...]}}, made afresh from the running containers and the
// configuration file; or the text of what failed.
boost::asio::awaitable<Result<std::string, std::string>> get_visible_apps_json();

}  // namespace velmora::web_server
