#pragma once
// What the log-streaming tests share: containers of the local test image on the real Docker Engine, the cloud
// double listing the device's programs and granting their channels, the broker double receiving the frames, and
// the real channel manager in between.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_log_hooks.hpp"
#include "parts/cc/program_logs/task.hpp"
#include "parts/constants.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/base64.hpp"
#include "platform/docker/client.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/broker_double.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc::program_logs::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One frame as the cloud reads it.
struct LogLine {
  std::string body;
  std::optional<std::int64_t> created_at;  // nanoseconds since the epoch
};

inline LogLine decode_frame(const std::string& text) {
  const auto frame = nlohmann::json::parse(text);
  const auto entry = nlohmann::json::parse(base64::decode(frame.at("payload").get<std::string>()).value());
  LogLine line{entry.at("body").get<std::string>(), std::nullopt};
  if (!entry.at("createdAt").is_null()) line.created_at = entry.at("createdAt").get<std::int64_t>();
  return line;
}

// The position update_log_position stores for a line of this time (nanoseconds): its microseconds minus a minute.
inline std::int64_t position_for_nanos(std::int64_t nanos) {
  constexpr std::int64_t nanos_per_micro = 1'000;
  constexpr std::int64_t minute_in_micros = 60'000'000;
  return nanos / nanos_per_micro - minute_in_micros;
}

inline std::string positions_text(const std::string& program, const std::string& timestamp, bool refresh_tailing) {
  return fmt::format(R"({{"last_position":{{"{}":{{"timestamp":"{}"}}}},"refresh_tailing":{}}})", program, timestamp,
                     refresh_tailing);
}

// A script for `sh -c`: `count` lines "line <k>" as fast as the shell writes them, then one more every `pause`
// (a busybox sleep argument) if given, else nothing more; the container keeps running.
inline std::string counting_script(int count, const std::string& pause = "") {
  std::string script = fmt::format(R"(i=0; while [ $i -lt {} ]; do echo "line $i"; i=$((i+1)); done; )", count);
  if (!pause.empty()) return script + fmt::format(R"(while :; do echo "line $i"; i=$((i+1)); sleep {}; done)", pause);
  return script + "exec sleep 3600";
}

inline std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The index of the first line at or after `from` that contains `text`, or lines.size().
inline std::size_t find_line(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (auto k = from; k < lines.size(); ++k)
    if (lines[k].find(text) != std::string::npos) return k;
  return lines.size();
}

class LogStreamingTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  LogStreamingTest() : programs_dir_(dir_.path() / "programs"), docker_(docker::Client::from_local_defaults().value()) {
    logging::set_up(logging::Level::debug);
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n");
  }
  ~LogStreamingTest() override {
    if (streaming_) stop_streaming();
    for (auto& task : tasks_) task.cancel();
    for (auto& task : tasks_) testing::run_on(pool_, task.join());
    for (const auto& id : containers_) testing::run_on(pool_, testing::remove_test_container(docker_, id));
    manager_.reset();
    pool_.stop();
    pool_.join();
  }

  // A program id that is also the name of a test container, removed when the test ends.
  std::string program(const std::string& suffix) {
    containers_.push_back(testing::test_container_name(suffix));
    return containers_.back();
  }
  // Creates the program's container running `script` under `sh -c`, and starts it unless told otherwise.
  void run_container(const std::string& id, const std::string& script, bool start = true) {
    testing::run_on(pool_, testing::create_test_container(docker_, id, {"sh", "-c", script}));
    if (!start) return;
    const auto started = testing::run_on(pool_, docker_.request("POST", "/containers/" + id + "/start"));
    ASSERT_TRUE(started) << started.error().text();
  }

  // What the cloud answers: the device's programs (after failing the first `failures` fetches with 503), and a
  // channel of its own for each program in `granted`.
  void device_programs(const std::vector<std::string>& ids, int failures = 0) {
    nlohmann::json programs = nlohmann::json::array();
    for (const auto& id : ids) programs.push_back({{"id", id}, {"name", "Program " + id}, {"hardRealtime", false}});
    auto reply = json_reply(nlohmann::json{{"programs", programs}});
    if (failures == 0) {
      cloud_.route("GET", std::string(api::DEVICE_PROGRAMS_PATH), std::move(reply));
      return;
    }
    cloud_.route("GET", std::string(api::DEVICE_PROGRAMS_PATH),
                 [reply = std::move(reply), failures, served = std::make_shared<std::atomic<int>>(0)](
                     const testing::RecordedRequest&) {
                   return ++*served > failures ? reply : testing::Reply::with(503, "briefly away");
                 });
  }
  std::size_t programs_fetches() const {
    const auto requests = cloud_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
      return request.path == api::DEVICE_PROGRAMS_PATH;
    }));
  }
  void grant_channels(const std::vector<std::string>& granted) {
    nlohmann::json grants = nlohmann::json::array();
    for (const auto& id : granted) {
      grants.push_back({{"url", broker_.base() + path_for(id)},
                        {"channelName", channel_manager::program_log_channel_name(id)},
                        {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
    }
    cloud_.route("GET", std::string(channel_manager::CHANNEL_GRANTS_PATH), json_reply(grants));
  }
  static std::string path_for(const std::string& id) {
    return "/ws/v2/producer/persistent/corvane/logs/" + channel_manager::program_log_channel_name(id) + "?token=t";
  }

  channel_manager::SharedChannelManager& manager(channel_manager::ChannelTimings timings = {}) {
    if (!manager_) {
      auto provider = std::make_shared<channel_manager::ChannelApiClient>(parts::cc::channel_credentials(config()),
                                                                          cloud_.base_url());
      manager_.emplace(
          pool_.get_executor(),
          channel_manager::ChannelManager(pool_.get_executor(), provider, parts::cc::program_log_hooks(), timings));
    }
    return *manager_;
  }
  // Opens the granted channels, as a deployment's refresh does.
  void open_channels() { call_manager(&channel_manager::ChannelManager::update_managed_channels); }

  // One call of the channel manager under its handle's lock, given the flag, as the agent makes it.
  using ManagerCall = asio::awaitable<channel_manager::ChannelManager::Outcome> (channel_manager::ChannelManager::*)(
      cc_global::SharedProgramLogsCurrent);
  void call_manager(ManagerCall call) {
    const auto outcome = testing::run_on(
        pool_, [](channel_manager::SharedChannelManager handle, cc_global::SharedProgramLogsCurrent flag,
                  ManagerCall method) -> asio::awaitable<channel_manager::ChannelManager::Outcome> {
          auto locked = co_await handle.lock();
          co_return co_await ((*locked).*method)(flag);
        }(manager(), flag_, call));
    ASSERT_TRUE(outcome) << outcome.error().debug();
  }

  // The cloud double, for the task alone.
  api::AgentApiFactory cloud() const {
    return [config_file = config_file(), base = cloud_.base_url()] {
      return api::AgentApi(config::AgentConfig(config_file), base);
    };
  }
  // The log-streaming task, run as the supervisor runs it: on a task handle's strand.
  void start_streaming() {
    auto [stop, receiver] = async::make_watch(false);
    streaming_.emplace(Streaming{std::move(stop), async::TaskHandle(pool_.get_executor(),
                                                                    run_program_logs(cloud(), manager(), receiver))});
  }
  void stop_streaming() {
    streaming_->stop.send(true);
    EXPECT_EQ(testing::run_on(pool_, streaming_->task.join()), nullptr);
    streaming_.reset();
  }

  // The lines that reached the broker on the program's channel, over all its connections in the order opened.
  std::vector<LogLine> lines_received(const std::string& id) {
    std::vector<LogLine> lines;
    for (const auto& connection : broker_.state()) {
      if (connection.target != path_for(id)) continue;
      for (const auto& frame : connection.frames_of("text")) lines.push_back(decode_frame(frame.data));
    }
    return lines;
  }
  // Waits until at least `count` lines have reached the broker for the program; the lines then.
  std::vector<LogLine> wait_for_lines(const std::string& id, std::size_t count, std::chrono::seconds timeout = 30s) {
    std::vector<LogLine> lines;
    const bool arrived = testing::eventually(
        [&] {
          lines = lines_received(id);
          return lines.size() >= count;
        },
        // The broker double hands over all it recorded at each look: look seldom when that is a lot.
        timeout, count > 1000 ? 1s : 100ms);
    EXPECT_TRUE(arrived) << lines.size() << " of " << count << " lines for " << id;
    return lines;
  }

  std::filesystem::path positions_file(const std::string& id) const {
    return programs_dir_ / "log_positions" / (id + ".json");
  }
  std::string positions(const std::string& id) const {
    return std::filesystem::exists(positions_file(id)) ? testing::read_file(positions_file(id)) : "";
  }
  void write_positions(const std::string& id, const std::string& text) const {
    std::filesystem::create_directories(positions_file(id).parent_path());
    dir_.write(positions_file(id).lexically_relative(dir_.path()), text);
  }

  testing::TempDir dir_;
  std::filesystem::path programs_dir_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(dir_)};
  testing::CloudDouble cloud_;
  testing::BrokerDouble broker_;
  testing::BlockingWorkPool pool_{4};
  docker::Client docker_;
  cc_global::SharedProgramLogsCurrent flag_{pool_.get_executor(), true};
  std::vector<async::TaskHandle> tasks_;  // cancelled and joined at the end

 private:
  struct Streaming {
    async::WatchSender<bool> stop;
    async::TaskHandle task;
  };
  std::filesystem::path config_file() const { return dir_.path() / "config/default.yml"; }
  config::AgentConfig config() const { return config::AgentConfig(config_file()); }
  static testing::Reply json_reply(const nlohmann::json& body) {
    return testing::Reply::with(200, body.dump(), {{"Content-Type", "application/json"}});
  }

  std::vector<std::string> containers_;
  std::optional<channel_manager::SharedChannelManager> manager_;
  std::optional<Streaming> streaming_;
};

}  // namespace velmora::parts::cc::program_logs::test
