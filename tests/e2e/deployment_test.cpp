// Deployments and program commands sent over the command link to the running agent: the cloud double and
// the broker double at the addresses built into the binary, the real Docker Engine and the local registry.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "build_config.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/config.hpp"
#include "platform/base64.hpp"
#include "support/broker_double.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/http_double.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrokerDouble;
using testing::BrokerState;
using testing::Reply;

// Cloud paths the agent reaches: the program list it fetches once online, then the three build
// reports (a log line, the failed status, the completed status) that build_reports later reads
// back from the recorded requests.
constexpr const char* PROGRAMS_PATH = "/agent/authenticated/programs";
constexpr const char* ADD_LOG_PATH = "/agent/authenticated/builds/add-log";
constexpr const char* FAILED_PATH = "/agent/authenticated/builds/set-status/failed";
constexpr const char* COMPLETED_PATH = "/agent/authenticated/builds/set-status/completed";
// Answered with the grants that tell the agent where each program's log channel opens; the
// deployment test points its one grant at CHANNEL_TARGET on the broker double.
constexpr const char* CHANNEL_GRANTS_PATH = "/agent/authenticated/web-socket-channels";
// Where the program's log channel opens on the broker double.
constexpr const char* CHANNEL_TARGET = "/ws/v2/producer/program-log";

bool is_command_link(const testing::BrokerConnection& connection) {
  return connection.target.rfind("/persistent://", 0) == 0;
}

// The text frames the agent sent on its command links, in order.
std::vector<std::string> command_link_texts(const BrokerState& state) {
  // Texts from every command link are gathered, closed ones included, so an acknowledgement still
  // counts after a reconnect; connections keep the state's order and frames their arrival order.
  std::vector<std::string> out;
  for (const auto& connection : state) {
    if (!is_command_link(connection)) continue;
    for (const auto& frame : connection.frames_of("text")) out.push_back(frame.data);
  }
  return out;
}

// The exact text the agent writes back, compared as a string: "m-start" gives
// {"ack":true,"messageId":"m-start"}; the id goes in as is, so the ids used with it hold nothing
// JSON would escape.
std::string ack_of(const std::string& message_id) { return R"({"ack":true,"messageId":")" + message_id + R"("})"; }

// The build reports the cloud received (the login is left out), as path and body.
std::vector<std::pair<std::string, std::string>> build_reports(const testing::CloudDouble& cloud) {
  std::vector<std::pair<std::string, std::string>> out;
  // Login, program-list and channel-grant requests fall out here; the rest keep the order in which
  // the cloud received them.
  for (const auto& request : cloud.requests()) {
    if (request.path == ADD_LOG_PATH || request.path == FAILED_PATH || request.path == COMPLETED_PATH) {
      out.emplace_back(request.path, request.body);
    }
  }
  return out;
}

// nlohmann::json keeps object keys sorted, so the dump reads buildId, buildLogType, message, and
// the agent's body must match it byte for byte.
std::pair<std::string, std::string> log_report(const std::string& build_id, const std::string& text) {
  return {ADD_LOG_PATH,
          nlohmann::json{{"buildId", build_id}, {"buildLogType", "info"}, {"message", "[Agent] " + text}}.dump()};
}

// The reports of a deployment that went through: lines 1, 2, 4, 5 and 6, then the completed status.
std::vector<std::pair<std::string, std::string>> successful_reports(const std::string& build_id,
                                                                    const std::string& container_id) {
  // Five log lines and then the completed status; the container id is the full Id from inspect, so
  // the expected list can only be built once the container exists.
  return {
      log_report(build_id, "Received deployment request. Agent version is 1.0.21."),
      log_report(build_id,
                 "Pulling down image from Corvane's servers. This may take some time depending on their size."),
      log_report(build_id, "Stopping existing program, if required."),
      log_report(build_id, "Starting container " + container_id + " on device."),
      log_report(build_id, "Done."),
      {COMPLETED_PATH, nlohmann::json{{"buildId", build_id}}.dump()},
  };
}

// Each test gets a cloud double with logins granted and 200 answers for the build reports, a
// broker double on the built-in consumer port, an agent directory with its config and a Docker
// client; routes are set before start_agent launches the binary.
class AgentCommandsTest : public ::testing::Test {
 protected:
  // The config carries device_name and an extra key so the deployment test can see the device name
  // rewritten while the id, the secret and the unknown key stay.
  AgentCommandsTest()
      : cloud_(testing::CloudDouble::at_built_in_address()),
        broker_(BrokerDouble::Options{testing::port_of(build_config::broker_consumer_base), true, nullptr}),
        client_(*docker::Client::from_local_defaults()) {
    cloud_->grant_login();
    for (const char* path : {ADD_LOG_PATH, FAILED_PATH, COMPLETED_PATH}) cloud_->route("POST", path, Reply::with(200));
    programs_ = dir_.path() / "programs";
    fs::create_directories(programs_);
    dir_.write("config/default.yml",
               "agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: 0\ndevice_name: Old desk\ncustom: kept value\n");
  }

  // Whether the image tag was present before the test decides whether TearDown removes it.
  void SetUp() override { tag_was_there_ = testing::run_on(pool_, testing::image_exists(client_, reference())); }
  void TearDown() override {
    // The agent is ended first, so it is no longer running while its containers and the image tag
    // are removed.
    agent_.reset();
    for (const auto& name : containers_) testing::run_on(pool_, testing::remove_test_container(client_, name));
    // A tag that was there before the test is left in place.
    if (!tag_was_there_) testing::run_on(pool_, testing::remove_image_tag(client_, reference()));
  }

  // registry + "/" + image, the same string the deployed container's Config.Image must equal.
  static std::string reference() {
    return testing::docker_test_env().registry + "/" + testing::docker_test_env().image;
  }

  // Starts the agent and waits until its command link is open.
  void start_agent() {
    // SSL_CERT_FILE points at the shared test CA's trust file; LOG_FILTER_LEVEL and DOCKER_HOST
    // are given std::nullopt.
    agent_ = std::make_unique<testing::ChildProcess>(
        CORVANE_AGENT_BINARY, std::vector<std::string>{},
        testing::ProcessOptions{dir_.path(),
                                {{"LOG_FILTER_LEVEL", std::nullopt},
                                 {"DOCKER_HOST", std::nullopt},
                                 {"SSL_CERT_FILE", testing::TestCa::shared().trust_file().string()}}});
    ASSERT_TRUE(agent_->wait_for_stderr_containing("Websocket connection created successfully", 30s))
        << agent_->stderr_text();
    // Uses wait_for's default timeout; any open command link ends the wait.
    const auto linked = broker_.wait_for([](const BrokerState& state) {
      return std::any_of(state.begin(), state.end(), [](const auto& c) { return is_command_link(c) && c.open; });
    });
    ASSERT_TRUE(linked);
    // With several open command links the last in state order wins and its id goes to link_.
    for (const auto& connection : *linked) {
      if (is_command_link(connection) && connection.open) link_ = connection.id;
    }
  }

  // Sends one command and waits for its acknowledgement; the broker's state at that moment.
  std::optional<BrokerState> command(const std::string& message_id, const nlohmann::json& payload,
                                     std::chrono::milliseconds timeout = 30s) {
    // The wait ends when the exact acknowledgement shows up on any command link, or returns
    // nullopt after timeout; a command that is never acknowledged has to be sent with
    // broker_.send_text instead.
    broker_.send_text(link_, testing::command_envelope(message_id, payload.dump()));
    return broker_.wait_for(
        [&](const BrokerState& state) {
          const auto texts = command_link_texts(state);
          return std::find(texts.begin(), texts.end(), ack_of(message_id)) != texts.end();
        },
        timeout);
  }

  // The accessibility object becomes the container labels: {isVisibleOnDeviceAppScreen: true}
  // alone gives isVisible "true" with appUrl and appIcon "none", while the second deployment's URL
  // and icon fill those labels.
  nlohmann::json deploy_advise(const std::string& program_id, const std::string& build_id,
                               const std::string& bundle_url, const nlohmann::json& accessibility) const {
    const auto& env = testing::docker_test_env();
    return nlohmann::json{
        {"type", "deploy:advise"},
        {"data",
         {{"deviceName", "Front desk"},
          {"buildId", build_id},
          {"registry", {{"host", env.registry}, {"username", env.user}, {"password", env.password}}},
          {"program", {{"id", program_id}, {"name", "Kiosk"}, {"bundleUrl", bundle_url}, {"imageName", env.image}}},
          {"accessibility", accessibility}}}};
  }

  // A missing container gives a null JSON value, so is_object() doubles as an existence test.
  nlohmann::json inspect(const std::string& name) {
    auto inspected = testing::run_on(pool_, client_.inspect_container(name));
    return inspected ? *inspected : nlohmann::json();
  }

  // The files below `root` with their contents.
  static std::map<std::string, std::string> files_below(const fs::path& root) {
    // Directories are keyed with a trailing "/" and an empty value, files by relative path with
    // their contents; as a std::map it compares regardless of iteration order, e.g. {"assets/",
    // ""} and {"assets/logo.bin", binary}.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto relative = entry.path().lexically_relative(root).string();
      out[relative + (entry.is_directory() ? "/" : "")] = entry.is_directory() ? "" : testing::read_file(entry.path());
    }
    return out;
  }

  std::unique_ptr<testing::CloudDouble> cloud_;
  BrokerDouble broker_;
  testing::HttpDouble bundles_;
  testing::TempDir dir_;
  fs::path programs_;
  // Runs the Docker client's operations for run_on.
  boost::asio::thread_pool pool_{2};
  docker::Client client_;
  // Names TearDown removes; tests push a name before creating anything under it, so cleanup
  // happens even if a later assertion fails.
  std::vector<std::string> containers_;
  // Starts true so a TearDown after a SetUp that never recorded it leaves the tag alone.
  bool tag_was_there_ = true;
  std::unique_ptr<testing::ChildProcess> agent_;
  // Id of the open command link found by start_agent, where command() sends.
  int link_ = 0;
};

TEST_F(AgentCommandsTest, DeploysAProgramAndThenReplacesIt) {
  const auto& env = testing::docker_test_env();
  // The same string names the container and serves as the program id in the cloud's program list
  // and channel grant.
  const std::string id = testing::test_container_name("deployed");
  containers_.push_back(id);
  cloud_->route(
      "GET", PROGRAMS_PATH,
      Reply::with(200,
                  nlohmann::json{{"programs", {{{"id", id}, {"name", "Kiosk"}, {"hardRealtime", false}}}}}.dump()));
  // The program's log channel, granted on the broker double.
  cloud_->route(
      "GET", CHANNEL_GRANTS_PATH,
      Reply::with(200, nlohmann::json::array({{{"url", broker_.base() + CHANNEL_TARGET},
                                               {"channelName", "program-log-channel-" + id},
                                               {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}}})
                           .dump()));
  // 100000 bytes from a fixed seed (11), each 0 to 4, NULs included, so unpacking must keep binary
  // content byte for byte.
  std::string binary(100000, '\0');
  std::mt19937 random(11);
  for (auto& c : binary) c = static_cast<char>(random() % 5);
  // "empty/" is a directory entry with no files; files_below expects it to survive extraction.
  bundles_.route("GET", "/v1.zip",
                 Reply::with(200, testing::make_zip({{"init.py", "print('v1')\n", 8},
                                                     {"assets/logo.bin", binary, 93},
                                                     {"empty/", ""}})));
  bundles_.route("GET", "/v2.zip", Reply::with(200, testing::make_zip({{"main.py", "print('v2')\n", 12}})));
  // The program-list and channel-grant routes are in place before the agent starts.
  start_agent();

  // The first deployment: no container of the program exists yet.
  const auto first = command("m-deploy-1", deploy_advise(id, "build-1", bundles_.base_url() + "/v1.zip",
                                                         {{"isVisibleOnDeviceAppScreen", true}}));
  ASSERT_TRUE(first) << agent_->stderr_text();
  // The acknowledgement follows the whole deployment: its last report had already arrived.
  auto reports = build_reports(*cloud_);
  ASSERT_FALSE(reports.empty());
  // The completed status comes last, showing the acknowledgement waited for the whole deployment.
  EXPECT_EQ(reports.back().first, COMPLETED_PATH);

  auto container = inspect(id);
  ASSERT_TRUE(container.is_object()) << agent_->stderr_text();
  const std::string first_id = container["Id"];
  const auto first_reports = successful_reports("build-1", first_id);
  EXPECT_EQ(reports, first_reports);

  // The program's bundle directory under programs_ is mounted read-write at /usr/src/app.
  const std::string bind = programs_.string() + "/" + id + ":/usr/src/app:rw";
  EXPECT_EQ(container["Name"], "/" + id);
  EXPECT_EQ(container["Config"]["Image"], reference());
  EXPECT_EQ(container["Config"]["Labels"], (nlohmann::json{{"qvx.app.appName", "Kiosk"},
                                                           {"qvx.app.appUrl", "none"},
                                                           {"qvx.app.appIcon", "none"},
                                                           {"qvx.app.isVisible", "true"}}));
  EXPECT_EQ(container["HostConfig"]["Binds"], nlohmann::json::array({bind}));
  EXPECT_EQ(container["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(container["HostConfig"]["RestartPolicy"], (nlohmann::json{{"Name", "always"}, {"MaximumRetryCount", 0}}));
  EXPECT_EQ(container["HostConfig"]["Privileged"], true);
  // Not a hard-realtime program: the image's own command runs.
  const auto image = testing::run_on(pool_, client_.request("GET", "/images/" + reference() + "/json"));
  ASSERT_TRUE(image);
  // hardRealtime is false in the program list, so the container's Cmd must equal the image's own.
  EXPECT_EQ(container["Config"]["Cmd"], (*image)["Config"]["Cmd"]);
  EXPECT_EQ(files_below(programs_ / id), (std::map<std::string, std::string>{{"assets/", ""},
                                                                              {"assets/logo.bin", binary},
                                                                              {"empty/", ""},
                                                                              {"init.py", "print('v1')\n"}}));

  // Read back after deployment: the command's deviceName "Front desk" replaced "Old desk" while
  // the id and secret are unchanged.
  const parts::config::AgentConfig config(dir_.path() / "config/default.yml");
  EXPECT_EQ(config.get_device_name(), "Front desk");
  EXPECT_EQ(config.get_agent_id(), "agent-1");
  EXPECT_EQ(config.get_agent_secret(), "s3cr3t");
  // The key the agent's config type does not know survives the rewrite.
  EXPECT_EQ(YAML::LoadFile((dir_.path() / "config/default.yml").string())["custom"].as<std::string>(), "kept value");
  EXPECT_EQ(agent_->stderr_text().find(env.password), std::string::npos);
  // The banner went out on the program's channel, the time taken off the line into the frame.
  const auto channel = broker_.wait_for(
      [](const BrokerState& state) {
        return std::any_of(state.begin(), state.end(),
                           [](const auto& c) { return c.target == CHANNEL_TARGET && !c.frames_of("text").empty(); });
      },
      10s);
  ASSERT_TRUE(channel) << agent_->stderr_text();
  // Each channel connection with text is checked: the first frame's payload is base64 of a JSON
  // entry with the banner body and an integer createdAt.
  for (const auto& connection : *channel) {
    if (connection.target != CHANNEL_TARGET || connection.frames_of("text").empty()) continue;
    const auto frame = nlohmann::json::parse(connection.frames_of("text").front().data);
    const auto entry = nlohmann::json::parse(*base64::decode(frame["payload"].get<std::string>()));
    EXPECT_EQ(entry["body"], "########### Deployment ID build-1 Deployed #############");
    EXPECT_TRUE(entry["createdAt"].is_number_integer());
  }

  // The second deployment replaces the container, after the removal's wait, and the bundle with it.
  const auto second = command("m-deploy-2",
                              deploy_advise(id, "build-2", bundles_.base_url() + "/v2.zip",
                                            {{"isVisibleOnDeviceAppScreen", false},
                                             {"deviceScreenAppUrl", "http://localhost:8080/"},
                                             {"appIcon", "kiosk.png"}}),
                              90s);
  ASSERT_TRUE(second) << agent_->stderr_text();
  const auto replaced = inspect(id);
  ASSERT_TRUE(replaced.is_object());
  const std::string second_id = replaced["Id"];
  // The replacement has a new Id and the old one no longer inspects.
  EXPECT_NE(second_id, first_id);
  EXPECT_FALSE(inspect(first_id).is_object());
  reports = build_reports(*cloud_);
  const auto second_reports = successful_reports("build-2", second_id);
  // Reports accumulate across deployments, 6 + 6 = 12 here, and only the last six are compared
  // with the second build's list.
  ASSERT_EQ(reports.size(), first_reports.size() + second_reports.size());
  EXPECT_EQ(std::vector(reports.begin() + static_cast<std::ptrdiff_t>(first_reports.size()), reports.end()),
            second_reports);
  EXPECT_EQ(replaced["Config"]["Labels"], (nlohmann::json{{"qvx.app.appName", "Kiosk"},
                                                          {"qvx.app.appUrl", "http://localhost:8080/"},
                                                          {"qvx.app.appIcon", "kiosk.png"},
                                                          {"qvx.app.isVisible", "false"}}));
  EXPECT_EQ(files_below(programs_ / id), (std::map<std::string, std::string>{{"main.py", "print('v2')\n"}}));
  const std::vector<std::string> removal = {"Container with name " + id + " exists, starting removal.",
                                            "Mandatory sleep of 8 seconds", "Successfully removed container " + id + ".",
                                            "Informed cloud of build log message: Starting container " + second_id +
                                                " on device."};
  std::vector<std::string> seen;
  // ends_with skips each line's log prefix; seen equals removal only if each text appears once and
  // in this order.
  for (const auto& line : agent_->stderr_lines()) {
    for (const auto& text : removal) {
      if (line.ends_with(text)) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen, removal) << agent_->stderr_text();
  EXPECT_EQ(agent_->stderr_text().find(env.password), std::string::npos);
}

// Stop, start and remove on a real container, each answered once its handler has finished.
TEST_F(AgentCommandsTest, StopsStartsAndRemovesAProgramsContainer) {
  const std::string name = testing::test_container_name("controlled");
  containers_.push_back(name);
  // sleep 600 keeps the container running once the agent starts it.
  testing::run_on(pool_, testing::create_test_container(client_, name, {"sleep", "600"}));
  start_agent();
  const nlohmann::json data{{"programId", name}};

  // Microseconds since the epoch just before the start command; the stored log position, parsed
  // with std::stoll, must be at least this.
  const auto before_start = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  ASSERT_TRUE(command("m-start", {{"type", "request:start-program"}, {"data", data}})) << agent_->stderr_text();
  EXPECT_EQ(testing::run_on(pool_, testing::container_status(client_, name)), "running");
  // Position file at programs/log_positions/<name>.json in the agent's directory.
  const auto positions = parts::cc::program_logs::LogPositions::from_json(
      testing::read_file(programs_ / "log_positions" / (name + ".json")));
  ASSERT_TRUE(positions);
  const auto position = positions->get_timestamp(name);
  ASSERT_TRUE(position);
  EXPECT_GE(std::stoll(*position), before_start);

  ASSERT_TRUE(command("m-stop", {{"type", "request:stop-program"}, {"data", nlohmann::json::array({name})}}))
      << agent_->stderr_text();
  EXPECT_EQ(testing::run_on(pool_, testing::container_status(client_, name)), "exited");

  // A removal is not acknowledged; the next command is read only once the removal, its wait included, is done.
  broker_.send_text(link_, testing::command_envelope(
                               "m-remove", nlohmann::json{{"type", "request:remove-program"}, {"data", data}}.dump()));
  // 60 s leaves room for the removal and its wait; this acknowledgement arriving shows the removal
  // has finished.
  ASSERT_TRUE(command("m-after", {{"type", "request:program-overview"}}, 60s)) << agent_->stderr_text();
  EXPECT_EQ(testing::run_on(pool_, testing::container_status(client_, name)), "missing");
  const auto texts = command_link_texts(broker_.state());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), ack_of("m-remove")), texts.end());
  // Exactly these three texts in this order: nothing else went out on the command links.
  EXPECT_EQ(texts, (std::vector<std::string>{ack_of("m-start"), ack_of("m-stop"), ack_of("m-after")}));
  EXPECT_TRUE(agent_->stderr_text().find("Successfully removed container " + name + ".") != std::string::npos);
}

}  // namespace
}  // namespace velmora
