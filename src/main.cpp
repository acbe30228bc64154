// Start-up: the command line, the run time, the shared flags, logging, and the long-running tasks.

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/staging.hpp"
#include "parts/errors.hpp"
#include "parts/skelmar/tunnel.hpp"
#include "parts/surroundings.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/docker/endpoint.hpp"
#include "platform/file/replace.hpp"
#include "platform/log/logger.hpp"
#include "platform/memory_return.hpp"
#include "platform/log/targets.hpp"
#include "web_server/web_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using parts::cc::cc_global::ConnectionMode;
using parts::cc::cc_global::SharedConnectionMode;
using parts::cc::cc_global::SharedProgramLogsCurrent;

constexpr logging::Target log_target{"velmora"};
// Allocations of at least this size are mapped on their own (see main).
constexpr int LARGE_ALLOCATION_MAPPED = 1 << 20;

int get_version() {
  std::cout << parts::constants::AGENT_VERSION << '\n' << std::flush;
  return 0;
}

void set_up_logging() {
  logging::set_up(parts::constants::LOG_FILTER_LEVEL());
  logging::mute_target_prefix(logging::HTTP_CLIENT_TARGET);
  logging::mute_target_prefix(logging::DOCKER_CLIENT_TARGET);
}

// The steps of the start-up that wait on other work run as one task on the run time.
asio::awaitable<void> start_tasks(SharedConnectionMode connection_mode, SharedProgramLogsCurrent program_logs_current) {
  // The configuration is read here first, where the command-and-control object is built, so that a
  // missing file ends the process before anything else is logged.
  auto command_control = parts::cc::CommandControl::create();
  // A program directory that a killed deployment left missing is put back, and what it or a positions save left in
  // the programs directory goes, before any command can start a new one; so do the copies of the agent's secret
  // and of the WireGuard private key that a write cut off mid-way left beside their files.
  const auto sweep = [surroundings = parts::surroundings()] {
    parts::deploy::remove_staging_leftovers(surroundings->programs_dir);
    parts::cc::program_logs::remove_leftover_temporaries();
    file::remove_leftover_temporaries(parts::constants::CONFIG_FILE);
    file::remove_leftover_temporaries(surroundings->wireguard_config_file);
  };
  co_await async::run_lengthy_blocking(sweep);
  const auto initialized = co_await command_control.initialize(connection_mode, program_logs_current);
  if (!initialized) parts::errors::fatal_error(initialized.error());

  log_target.info("Agent version {}", parts::constants::AGENT_VERSION);

  const auto http_port = parts::config::AgentConfig().get_http_port();
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<const web_server::WebServer>(std::string(web_server::LISTEN_ADDRESS), http_port,
                                                              connection_mode);
  async::spawn_detached(executor, web_server::WebServer::start(std::move(server)), "web server");
  async::spawn_detached(executor, parts::skelmar::skelmar_tunnel_task(connection_mode), "skelmar tunnel");
  async::spawn_detached(executor, memory_return::run_periodically(), "memory return");
}

[[noreturn]] void async_main(asio::io_context& runtime) {
  // Every part finds its files, the device's facts and the cloud through these, made once from what is built in.
  parts::install(parts::built_in_surroundings());
  const auto executor = runtime.get_executor();
  SharedConnectionMode connection_mode(executor, ConnectionMode::Autonomous);
  SharedProgramLogsCurrent program_logs_current(executor, true);

  set_up_logging();

  // Held for the life of the process only so that an unusable Docker endpoint stops the start-up here.
  const auto docker_endpoint = docker::endpoint_from_environment();
  if (!docker_endpoint) parts::errors::fatal_error(docker_endpoint.error());

  // A start-up that throws ends the process as every fatal error of the start-up does, with its record.
  asio::co_spawn(executor, start_tasks(connection_mode, program_logs_current), [](const std::exception_ptr& error) {
    if (error) parts::errors::fatal_error(async::describe(error));
  });
  // Nothing ends the run: the work guard keeps it going while every task waits.
  const auto keep_running = asio::make_work_guard(runtime);
  for (;;) runtime.run();
}

// Every task runs on one event-loop thread, the calling one: the agent's loops wake hundreds of times a second
// while it idles, and on a pool each wake-up would hand the reactor from one thread to another. What blocks or
// computes at length goes to the blocking-work threads (platform/async/blocking.hpp) and resumes here.
int start_main_runtime() {
  try {
    asio::io_context runtime(1);
    async_main(runtime);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // One heap for every thread: the work is on one event-loop thread, and each helper thread's arena of its own
  // would hold on to pages for the odd blocking call.
  ::mallopt(M_ARENA_MAX, 1);
  // A large message (a tunnel request or answer, a bundle piece) gets a mapping of its own that goes back to the
  // system when it is freed. Left to itself, glibc raises this threshold after the first such free, and every later
  // large message then stays in the heap for as long as the process runs.
  ::mallopt(M_MMAP_THRESHOLD, velmora::LARGE_ALLOCATION_MAPPED);
  // A closed standard error (or any pipe or socket closed by its peer) is a failed write, not the end of the
  // process. Whoever starts a child process gives it the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{std::string(velmora::parts::constants::APP_DESCRIPTION),
               std::string(velmora::parts::constants::APP_NAME)};
  app.require_subcommand(0, 1);
  app.add_subcommand("start", "Starts the agent")->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version")->alias("v");
  CLI11_PARSE(app, argc, argv);
  if (version->parsed()) return velmora::get_version();
  return velmora::start_main_runtime();
}
