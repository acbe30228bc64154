#pragma once
// A program's container as a deployment creates it: the image, the labels of the device's app screen, the
// bundle bound in, host networking, privileges and the restart policy.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "parts/manifest.hpp"
#include "platform/result.hpp"

namespace velmora::parts::deploy {

// The labels `QVX_APP_LABELS` of every program container; the local web server reads them.
inline constexpr std::string_view APP_NAME_LABEL = "qvx.app.appName";
inline constexpr std::string_view APP_URL_LABEL = "qvx.app.appUrl";
inline constexpr std::string_view APP_ICON_LABEL = "qvx.app.appIcon";
inline constexpr std::string_view IS_VISIBLE_LABEL = "qvx.app.isVisible";
inline constexpr std::array<std::string_view, 4> QVX_APP_LABELS{IS_VISIBLE_LABEL, APP_URL_LABEL, APP_ICON_LABEL,
                                                                APP_NAME_LABEL};
// The value of a label whose manifest value is absent or null.
inline constexpr std::string_view NO_LABEL_VALUE = "none";

// Where the program's bundle directory appears inside its container.
inline constexpr std::string_view BUNDLE_MOUNT = ":/usr/src/app:rw";
// A hard-realtime program runs its entry point under the highest round-robin priority.
inline constexpr std::array<std::string_view, 6> HARD_REALTIME_COMMAND{"chrt", "-r", "99", "python", "-u", "./init.py"};

// The four labels for the manifest's program; all values text.
std::map<std::string, std::string> app_labels(const manifest::DeploymentManifest& manifest);

// "<programs directory>/<program id>:/usr/src/app:rw".
std::string bundle_bind(std::string_view program_id);

struct ProgramContainer {
  std::string image;  // the image reference
  std::map<std::string, std::string> labels;
  std::string bind;
  bool hard_realtime = false;
};

// The body of the container create request: compact JSON with only "Cmd" (hard realtime only), "Image",
// "Labels" and "HostConfig", in this order. An error when a text is not valid UTF-8.
Result<std::string, std::string> create_request_body(const ProgramContainer& container);

}  // namespace velmora::parts::deploy
