#include "parts/cc/deployment_handler.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "parts/api/add_build_log.hpp"
#include "parts/cc/log_target.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "parts/manifest.hpp"
#include "parts/program_id.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc {

boost::asio::awaitable<void> handle_deployment_advise_message(CommandData data,
                                                              channel_manager::SharedChannelManager channel_manager,
                                                              cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto manifest = manifest::DeploymentManifest::deserialize(data.value);
  // An id that would name one of the agent's own entries of the programs directory makes the manifest as
  // unusable as an unreadable one. Its build is known, though, and the cloud is told that it failed.
  const bool deployable = manifest && is_deployable_program_id(manifest->program.id);
  if (!deployable) {
    log_target.error("Got an advisory to start deployment but could not deserialize the request.");
    if (manifest) {
      std::string line(deploy::BUNDLE_FAILED_LINE);
      (void)co_await api::add_build_log::add_log_to_build_deployment(manifest->build_id, std::move(line), true);
    }
    co_return;
  }
  log_target.info("Parsing manifest as part of advisory to start deployment.");
  auto docker = deploy::DockerManager::from_local_defaults();
  if (!docker) {
    log_target.error("Could not set up the Docker client: {}", docker.error().text());
    co_return;
  }
  // One service and one Docker client for this message only.
  const deploy::DeploymentService service(std::move(*docker));
  co_await service.deploy(std::move(*manifest), std::move(channel_manager), std::move(program_logs_current));
}

}  // namespace velmora::parts::cc
