#pragma once
// One deployment of one program, as a "deploy:advise" command asks for it: the image pulled and the bundle
// unpacked at the same time, the program's container replaced by a new one and started, the deployment
// announced on the program's log channel, and the cloud told of progress and outcome through the build's log
// lines and status.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/manifest.hpp"

namespace velmora::parts::deploy {

// The build-log line of a bundle step that failed, or could not be taken for the program's id.
inline constexpr std::string_view BUNDLE_FAILED_LINE =
    "Deployment failed. Could not perform un-bundle step successfully.";

// Where a deployment reaches the cloud and the agent's settings, each made afresh for each use. Empty members:
// the agent's own (config/default.yml, the built-in cloud API address).
struct DeploymentContext {
  api::AgentApiFactory make_api;
  std::function<config::AgentConfig()> make_config;
};

// Lives for one deployment.
class DeploymentService {
 public:
  explicit DeploymentService(DockerManager docker, DeploymentContext context = {})
      : docker_(std::move(docker)), context_(std::move(context)) {}

  // Runs the deployment to its end, successful or not, and reports everything itself. Takes the channel
  // manager's lock only to refresh the channels, and `program_logs_current`'s only to clear it. The registry
  // password goes to the Docker Engine and nowhere else.
  boost::asio::awaitable<void> deploy(manifest::DeploymentManifest manifest,
                                      channel_manager::SharedChannelManager channel_manager,
                                      cc::cc_global::SharedProgramLogsCurrent program_logs_current) const;

 private:
  boost::asio::awaitable<void> report(const std::string& build_id, std::string text, bool is_error) const;

  DockerManager docker_;
  ZipManager zip_;
  DeploymentContext context_;
};

// "<now in RFC 3339> ########### Deployment ID <build id> Deployed #############".
std::string deployment_banner(std::string_view build_id, std::chrono::system_clock::time_point now);

// Sends the banner on the program's log channel; a task of its own, which may still run after the deployment.
boost::asio::awaitable<void> send_deployment_banner(channel_manager::SharedChannelManager channel_manager,
                                                    std::string program_id, std::string line);

}  // namespace velmora::parts::deploy
