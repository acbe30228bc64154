#include "parts/deploy/deployment_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/send.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/log_target.hpp"
#include "parts/deploy/program_container.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/rfc3339.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
using manifest::DeploymentManifest;

// Gives the new container time to write its first lines before log streaming is restarted to follow it.
constexpr std::chrono::seconds SETTLE_PAUSE{3};

constexpr std::string_view PULLING_LINE =
    "Pulling down image from Corvane's servers. This may take some time depending on their size.";
constexpr std::string_view PULL_FAILED_LINE = "Deployment failed. Could not perform image pull step successfully.";
constexpr std::string_view STOPPING_LINE = "Stopping existing program, if required.";
constexpr std::string_view DONE_LINE = "Done.";
// The failures that end a deployment without a line of their own above still fail the build in the cloud (the
// create and start lines carry the Engine's answer).
constexpr std::string_view PROGRAMS_FAILED_LINE = "Deployment failed. Could not get device programs.";

// The flag of the last device program with the manifest's id; false when none has it.
bool is_hard_realtime(const std::vector<api::DeviceProgram>& programs, const std::string& program_id) {
  bool hard_realtime = false;
  for (const auto& program : programs) {
    if (program.id == program_id) hard_realtime = program.hard_realtime;
  }
  return hard_realtime;
}

// Creates the container named `name`; its id, or the error's text.
asio::awaitable<Result<std::string, std::string>> create_container(const docker::Client& client, std::string name,
                                                                    ProgramContainer container) {
  auto body = create_request_body(container);
  if (!body) co_return unexpected(std::move(body).error());
  docker::Query query{{"name", std::move(name)}};
  auto answer = co_await client.request("POST", "/containers/create", std::move(query), std::move(*body));
  if (!answer) co_return unexpected(answer.error().text());
  if (answer->is_object()) {
    const auto id = answer->find("Id");
    if (id != answer->end() && id->is_string()) co_return id->get<std::string>();
  }
  co_return unexpected(std::string("the Engine's answer names no container id"));
}

}  // namespace

std::string deployment_banner(std::string_view build_id, std::chrono::system_clock::time_point now) {
  return fmt::format("{} ########### Deployment ID {} Deployed #############", rfc3339::format_utc(now), build_id);
}

asio::awaitable<void> send_deployment_banner(channel_manager::SharedChannelManager channel_manager,
                                             std::string program_id, std::string line) {
  auto sent = co_await cc::program_logs::send_log(std::move(channel_manager), std::move(program_id), std::move(line));
  if (!sent) log_target.debug("Error while sending log: {:?}", sent.error());
}

asio::awaitable<void> DeploymentService::report(const std::string& build_id, std::string text, bool is_error) const {
  // The report logs its own failures; a deployment goes on whatever became of it.
  (void)co_await api::add_build_log::add_log_to_build_deployment(build_id, std::move(text), is_error,
                                                                 context_.make_api);
}

asio::awaitable<void> DeploymentService::deploy(DeploymentManifest manifest,
                                                channel_manager::SharedChannelManager channel_manager,
                                                cc::cc_global::SharedProgramLogsCurrent program_logs_current) const {
  using namespace asio::experimental::awaitable_operators;
  const auto& program = manifest.program;
  const auto& build_id = manifest.build_id;

  std::optional<api::GetDeviceProgramsResponse> device_programs;
  {
    api::AgentApi api = api::make_agent_api(context_.make_api);
    device_programs = co_await api.get_device_programs();
  }
  if (!device_programs) {
    log_target.error("Could not get device programs.");
    co_await report(build_id, std::string(PROGRAMS_FAILED_LINE), true);
    co_return;
  }

  // The configuration is rewritten and synced to the card: that waits on the disk.
  co_await async::run_blocking([&] {
    (context_.make_config ? context_.make_config() : config::AgentConfig()).set_device_name(manifest.device_name);
  });
  const bool hard_realtime = is_hard_realtime(device_programs->programs, program.id);
  log_target.info("Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

  log_target.info("Fetching new program channels.");
  {
    auto manager = co_await channel_manager.lock();
    auto updated = co_await manager->update_managed_channels(program_logs_current);
    if (!updated) log_target.error("Unable to update managed channels: {}", updated.error());
  }

  log_target.info("Starting to process deployment manifest");
  const std::string registry_prefix = ZipManager::ensure_trailing_slash(manifest.registry.host);
  co_await report(build_id, fmt::format("Received deployment request. Agent version is {}.", constants::AGENT_VERSION),
                  false);
  co_await report(build_id, std::string(PULLING_LINE), false);

  auto pull = docker_.pull_image(program.image_name, registry_prefix, manifest.registry.username,
                                 manifest.registry.password);
  auto bundle = zip_.download_and_extract_zip(program.bundle_url, program.id);
  auto [pulled, staged] = co_await (std::move(pull) && std::move(bundle));
  if (!staged) {
    co_await report(build_id, std::string(BUNDLE_FAILED_LINE), true);
    co_return;
  }
  if (!pulled) {
    co_await report(build_id, std::string(PULL_FAILED_LINE), true);
    // The old container runs on, on its own files: the new ones are not needed.
    auto discarding = zip_.discard_bundle(std::move(*staged));
    co_await std::move(discarding);
    co_return;
  }

  co_await report(build_id, std::string(STOPPING_LINE), false);
  (void)co_await docker_.remove_container(program.id, program_logs_current);
  // Only now that the old container is gone does its bundle directory make way for the new content.
  auto installing = zip_.install_bundle(std::move(*staged));
  auto replaced = co_await std::move(installing);
  if (!replaced) {
    co_await report(build_id, std::string(BUNDLE_FAILED_LINE), true);
    co_return;
  }

  ProgramContainer container{fmt::format("{}{}", registry_prefix, program.image_name), app_labels(manifest),
                             bundle_bind(program.id), hard_realtime};
  log_target.info("Setting bind path to {}", container.bind);
  if (hard_realtime) log_target.info("Hard realtime enabled.");
  auto created = co_await create_container(docker_.client(), program.id, std::move(container));
  if (!created) {
    log_target.error("Failed to create container: {}", created.error());
    // The old container may still be there (its removal refused): it gets its own files back.
    auto restoring = zip_.restore_bundle(std::move(*replaced));
    co_await std::move(restoring);
    co_await report(build_id, fmt::format("Deployment failed. Could not create container: {}", created.error()), true);
    co_return;
  }

  co_await report(build_id, fmt::format("Starting container {} on device.", *created), false);
  auto started = co_await docker_.client().request("POST", fmt::format("/containers/{}/start", program.id));
  // The name was free: no container runs on the old content any more.
  auto discarding = zip_.discard_bundle(std::move(*replaced));
  co_await std::move(discarding);
  if (!started) {
    log_target.error("Failed to start container: {}", started.error().text());
    co_await report(build_id, fmt::format("Deployment failed. Could not start container: {}", started.error().text()),
                    true);
    co_return;
  }
  log_target.info("Container started successfully.");

  const auto executor = co_await asio::this_coro::executor;
  async::spawn_detached(executor,
                        send_deployment_banner(channel_manager, program.id,
                                               deployment_banner(build_id, std::chrono::system_clock::now())),
                        "deployment banner");
  co_await async::pause(SETTLE_PAUSE);
  co_await program_logs_current.set(false);

  co_await report(build_id, std::string(DONE_LINE), false);
  co_await api::add_build_log::mark_build_deployment_as_completed(build_id, context_.make_api);
}

}  // namespace velmora::parts::deploy
