#pragma once
// Deployments run in this process against the cloud double, a bundle server and a Docker Engine (the real one
// or a scripted one), with the log records they wrote and the reports the cloud received.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/http_double.hpp"
#include "support/no_channels.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::deploy {

inline constexpr const char* PROGRAMS_PATH = "/agent/authenticated/programs";
inline constexpr const char* ADD_LOG_PATH = "/agent/authenticated/builds/add-log";
inline constexpr const char* FAILED_PATH = "/agent/authenticated/builds/set-status/failed";
inline constexpr const char* COMPLETED_PATH = "/agent/authenticated/builds/set-status/completed";
inline constexpr const char* BUNDLE_PATH = "/bundles/app.zip";

// One report the cloud received: its path and body; `prefix` compares only the start of the body.
struct Post {
  std::string path;
  std::string body;
  bool prefix = false;
  friend std::ostream& operator<<(std::ostream& out, const Post& post) {
    return out << post.path << " " << post.body << (post.prefix ? "..." : "");
  }
};

inline Post log_post(const std::string& build_id, const std::string& text, bool error = false) {
  nlohmann::ordered_json body{{"buildId", build_id}, {"buildLogType", error ? "error" : "info"},
                              {"message", "[Agent] " + text}};
  return Post{ADD_LOG_PATH, body.dump()};
}
inline Post status_post(const char* path, const std::string& build_id) {
  return Post{path, nlohmann::ordered_json{{"buildId", build_id}}.dump()};
}

// Whether `seen` matches `expected` post by post.
inline void expect_posts(const std::vector<Post>& seen, const std::vector<Post>& expected) {
  ASSERT_EQ(seen.size(), expected.size()) << ::testing::PrintToString(seen);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].path, expected[i].path);
    if (expected[i].prefix) {
      EXPECT_EQ(seen[i].body.rfind(expected[i].body, 0), 0U) << seen[i].body;
    } else {
      EXPECT_EQ(seen[i].body, expected[i].body);
    }
  }
}

// A manifest for program `id`; the rest to be changed by the test.
inline manifest::DeploymentManifest make_manifest(const std::string& id, const std::string& bundle_url) {
  manifest::DeploymentManifest manifest;
  manifest.device_name = "Front desk";
  manifest.build_id = "build-" + id;
  manifest.registry = {"registry.example:5000", "deployer", "pa55-w0rd-never-shown"};
  manifest.program = {id, "Kiosk app", bundle_url, "team/app:1.0"};
  manifest.accessibility = {false, std::nullopt, std::nullopt};
  return manifest;
}

class DeploymentTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  struct Run {
    std::vector<std::string> records;  // "LEVEL: message"
    std::string text;                  // all of standard error
    bool program_logs_current = true;
  };

  DeploymentTest() {
    config_ = dir_.write("config/default.yml",
                         "agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: 9000\ndevice_name: Old desk\n");
    programs_ = dir_.path() / "programs";
    std::filesystem::create_directory(programs_);
    for (const char* path : {ADD_LOG_PATH, FAILED_PATH, COMPLETED_PATH}) cloud_.route("POST", path, testing::Reply::with(200));
  }
  ~DeploymentTest() override {
    logging::set_up(logging::Level::info);
  }

  void answer_programs(const std::string& body, unsigned status = 200) {
    cloud_.route("GET", PROGRAMS_PATH, testing::Reply::with(status, body));
  }
  // Serves the bundle and returns its address.
  std::string serve_bundle(const std::string& zip, unsigned status = 200) {
    bundles_.route("GET", BUNDLE_PATH, testing::Reply::with(status, zip));
    return bundles_.base_url() + BUNDLE_PATH;
  }

  DeploymentContext context() const {
    return DeploymentContext{
        [this] { return api::AgentApi(config::AgentConfig(config_), cloud_.base_url()); },
        [this] { return config::AgentConfig(config_); },
    };
  }

  // Runs one deployment to its end, logging at trace with the Docker and HTTP clients' own records let through.
  Run deploy(DockerManager docker, const manifest::DeploymentManifest& manifest) {
    return deploy(std::move(docker), manifest, testing::channel_manager_without_grants(pool_.get_executor()));
  }
  Run deploy(DockerManager docker, const manifest::DeploymentManifest& manifest,
             channel_manager::SharedChannelManager channels) {
    cc::cc_global::SharedProgramLogsCurrent flag(pool_.get_executor(), true);
    const DeploymentService service(std::move(docker), context());
    logging::set_up(logging::Level::trace);
    testing::CapturedStderr captured;
    testing::run_on(pool_, service.deploy(manifest, channels, flag), std::chrono::seconds(120));
    Run run;
    run.text = captured.text_so_far();
    for (const auto& line : captured.lines()) run.records.push_back(testing::log_record(line));
    logging::set_up(logging::Level::info);
    run.program_logs_current = testing::run_on(pool_, flag.get());
    return run;
  }

  // The reports that followed the programs query, in the order they arrived.
  std::vector<Post> posts() const {
    std::vector<Post> out;
    for (const auto& request : cloud_.requests()) {
      if (request.method == "POST") out.push_back(Post{request.path, request.body});
    }
    return out;
  }

  // The records at `level` ("ERROR", "INFO") of the deployment's own targets, without the clients' records.
  static std::vector<std::string> at_level(const Run& run, const std::string& level) {
    std::vector<std::string> out;
    const std::string prefix = level + ": ";
    for (const auto& record : run.records) {
      if (record.rfind(prefix, 0) == 0) out.push_back(record.substr(prefix.size()));
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path programs_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(dir_)};
  testing::CloudDouble cloud_;
  testing::HttpDouble bundles_;
  testing::BlockingWorkPool pool_{3};
};

}  // namespace velmora::parts::deploy
