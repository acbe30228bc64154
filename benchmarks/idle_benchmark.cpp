// What the agent costs while nothing happens: online against the cloud and broker doubles, with program-log
// channels granted for running program containers, sampled over a window from /proc. A second run has the
// programs log a steady trickle of lines.
//
//   build-test/idle_benchmark [programs] [window seconds]
//
// Needs the agent built with loopback peer addresses (the test build) and the test environment (scripts/test-env).

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "platform/docker/client.hpp"
#include "support/agent_process.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sample {
  double cpu_seconds = 0;
  long context_switches = 0;
  long threads = 0;
  long rss_kib = 0;
  long pss_kib = 0;
};

long field_of(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return 0;
}

Sample sample(pid_t pid) {
  Sample s;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::vector<std::string> rest;
  for (std::string f; fields >> f;) rest.push_back(f);
  // After the name: state is field 3, utime 14 and stime 15 (1-based, counting pid and name).
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpu_seconds = (std::stod(rest.at(11)) + std::stod(rest.at(12))) / ticks;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    s.context_switches += field_of(task.path() / "status", "voluntary_ctxt_switches:");
    s.context_switches += field_of(task.path() / "status", "nonvoluntary_ctxt_switches:");
    ++s.threads;
  }
  s.rss_kib = field_of(proc / "status", "VmRSS:");
  s.pss_kib = field_of(proc / "smaps_rollup", "Pss:");
  return s;
}

std::string program_id(int i) { return "corvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i); }

void measure(const char* title, int programs, int window_seconds, const std::vector<std::string>& command) {
  boost::asio::thread_pool pool(2);
  const auto docker = docker::Client::from_local_defaults();
  if (!docker) throw std::runtime_error("no Docker client: " + docker.error().text());
  auto cloud = testing::CloudDouble::at_built_in_address();
  cloud->grant_login();
  testing::BrokerDouble broker(
      testing::BrokerDouble::Options{testing::port_of(build_config::broker_consumer_base), true, nullptr});
  // The tunnel's answers go to the producer endpoint; with nobody there it would keep reconnecting instead of idling.
  std::optional<testing::BrokerDouble> producer;
  const auto producer_port = testing::port_of(build_config::broker_producer_base);
  if (producer_port != broker.port()) producer.emplace(testing::BrokerDouble::Options{producer_port, true, nullptr});

  std::string grants = "[";
  std::string listing = R"({"programs":[)";
  for (int i = 0; i < programs; ++i) {
    const auto id = program_id(i);
    testing::run_on(pool, testing::remove_test_container(*docker, id));
    testing::run_on(pool, testing::create_test_container(*docker, id, command));
    const auto started = testing::run_on(pool, docker->request("POST", "/containers/" + id + "/start"));
    if (!started) throw std::runtime_error("cannot start " + id + ": " + started.error().text());
    const auto separator = i == 0 ? "" : ",";
    grants += separator + std::string(R"({"url":")") + broker.base() + "/ws/v2/producer/logs/" + id +
              R"(?token=t","channelName":"program-log-channel-)" + id +
              R"(","channelType":{"type":"program-log-channel","programId":")" + id + R"("}})";
    listing += separator + std::string(R"({"id":")") + id + R"(","name":")" + id + R"(","hardRealtime":false})";
  }
  cloud->route("GET", "/agent/authenticated/web-socket-channels", testing::Reply::with(200, grants + "]"));
  cloud->route("GET", "/agent/authenticated/programs", testing::Reply::with(200, listing + "]}"));
  // A cloud that takes the state reports, so that a refusal logged every few seconds is not measured.
  cloud->route("POST", "/agent/authenticated/programs/report-status", testing::Reply::with(200, "{}"));

  testing::TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\nhttp_port: 0\n");
  testing::ChildProcess agent(CORVANE_AGENT_BINARY, {}, testing::agent_in(dir));
  if (!agent.wait_for_stderr_containing("Websocket connection created successfully", 60s)) {
    throw std::runtime_error("the agent did not come online:\n" + agent.stderr_text());
  }
  broker.wait_for([&](const testing::BrokerState& s) {
    int open = 0;
    for (const auto& c : s) open += c.open ? 1 : 0;
    return open >= programs + 2;  // the command link and the tunnel's consumer besides the channels
  }, 60s);
  const auto producer_open = [](const testing::BrokerState& s) {
    return std::ranges::any_of(s, [](const auto& c) { return c.open; });
  };
  if (producer && !producer->wait_for(producer_open, 60s)) {
    throw std::runtime_error("the tunnel did not open its producer link:\n" + agent.stderr_text());
  }
  std::this_thread::sleep_for(10s);  // settle: log streaming started, first keep-alive cycles done

  const auto before = sample(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
  const auto after = sample(agent.pid());

  const double cpu_share = 100.0 * (after.cpu_seconds - before.cpu_seconds) / window_seconds;
  const double switches = static_cast<double>(after.context_switches - before.context_switches) / window_seconds;
  std::printf("%s (%d programs, %d s): CPU %.2f %% of one core, %.0f context switches/s, %ld threads, RSS %.1f MB, PSS %.1f MB\n",
              title, programs, window_seconds, cpu_share, switches, after.threads, static_cast<double>(after.rss_kib) / 1024.0,
              static_cast<double>(after.pss_kib) / 1024.0);
  for (int i = 0; i < programs; ++i) testing::run_on(pool, testing::remove_test_container(*docker, program_id(i)));
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int window = argc > 2 ? std::atoi(argv[2]) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured, also into a file
  ::setenv("SSL_CERT_FILE", velmora::testing::TestCa::shared().trust_file().c_str(), 1);
  try {
    velmora::measure("idle, quiet programs", programs, window, {"sleep", "100000"});
    // 20 lines a second each.
    velmora::measure("programs logging 20 lines/s", programs, window,
                     {"sh", "-c", "while true; do echo line $(date +%s); sleep 0.05; done"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_benchmark: %s\n", e.what());
    return 1;
  }
  return 0;
}
