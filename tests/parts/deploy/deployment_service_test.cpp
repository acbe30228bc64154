/*
 * Checks deployments against a scripted Docker Engine answering over HTTP: the exact Engine
 * requests, the reports sent to the cloud, and the deployment's own INFO and ERROR records.
 * ScriptedDeploymentTest gives each Engine call a successful default answer, and single tests
 * replace one route to make a step fail, to block it, or to report an existing container. Between
 * them the tests require that the pull and the bundle download overlap, that a refused removal or
 * a failed channel refresh does not stop the deployment, and that a refused create leaves an old
 * container's files in place. A separate test pins the deployment banner's format.
 */
#include "parts/deploy/deployment_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "deployment_fixture.hpp"
#include "parts/cc/program_log_hooks.hpp"
#include "parts/deploy/program_container.hpp"
#include "platform/base64.hpp"
#include "platform/rfc3339.hpp"
#include "support/stand_in_engine.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Uses the full target, query string included, so the listing's filters and the create's name
// parameter are compared; the removal test below compares paths alone.
std::string engine_call(const testing::RecordedRequest& request) { return request.method + " " + request.target; }

class ScriptedDeploymentTest : public DeploymentTest {
 protected:
  // Default answers: the pull streams two status objects, no containers exist yet, and create
  // returns Id c0ffee42. Start is routed by the name p1, not by that Id, because the service
  // starts the container by name.
  ScriptedDeploymentTest() {
    engine_.route("POST", "/images/create", Reply::with(200, R"({"status":"Pulling"} {"status":"Done"})"));
    engine_.route("GET", "/containers/json", Reply::with(200, "[]"));
    // The Warnings entry must not produce an error record; the first test expects none.
    engine_.route("POST", "/containers/create", Reply::with(201, R"({"Id":"c0ffee42","Warnings":["ignored"]})"));
    engine_.route("POST", "/containers/p1/start", Reply::with(204));
  }
  testing::HttpDouble engine_;
};

// What the Engine is asked for, byte for byte, and the reports of a deployment that goes through.
TEST_F(ScriptedDeploymentTest, CreatesAndStartsTheContainerTheManifestDescribes) {
  const std::string bundle = serve_bundle(testing::make_zip({{"init.py", "print('hi')\n", 8}}));
  // The host's program directory for p1 is mounted read-write at /usr/src/app, and the create body
  // must carry exactly this bind.
  const std::string bind = programs_.string() + "/p1:/usr/src/app:rw";
  // The string closes both HostConfig and the whole create object, so it is appended as the tail
  // of every expected body.
  const std::string host_config = R"("HostConfig":{"Binds":[")" + bind +
                                  R"("],"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
                                  R"("Privileged":true}})";
  struct Row {
    const char* name;
    std::string programs;  // the cloud's device programs
    std::string host;
    manifest::DeploymentManifestAccessibility accessibility;
    // Compared byte for byte, so key order and any absent key such as Cmd both count.
    std::string create_body;
    bool hard_realtime;
  };
  // In the first row the program is not listed, so there is no Cmd and the absent url and icon
  // become "none". In the second, the last p1 entry turns on hard realtime, and the trailing slash
  // on the host does not double in the image. In the third, an empty host leaves the bare image
  // name.
  const Row rows[] = {
      {"not among the device programs; url and icon absent",
       R"({"programs":[{"id":"other","name":"o","hardRealtime":true}]})",
       "registry.example:5000",
       {false, std::nullopt, std::nullopt},
       R"({"Image":"registry.example:5000/team/app:1.0","Labels":{"qvx.app.appIcon":"none","qvx.app.appName":)"
       R"("Kiosk app","qvx.app.appUrl":"none","qvx.app.isVisible":"false"},)" + host_config,
       false},
      {"the last device program of the id counts; an empty url stays empty; a host ending in a slash",
       R"({"programs":[{"id":"p1","name":"a","hardRealtime":false},{"id":"p1","name":"b","hardRealtime":true}]})",
       "registry.example:5000/",
       {true, "", "icon.png"},
       R"({"Cmd":["chrt","-r","99","python","-u","./init.py"],"Image":"registry.example:5000/team/app:1.0",)"
       R"("Labels":{"qvx.app.appIcon":"icon.png","qvx.app.appName":"Kiosk app","qvx.app.appUrl":"",)"
       R"("qvx.app.isVisible":"true"},)" + host_config,
       true},
      {"hard realtime switched off by the last program of the id; no registry host",
       R"({"programs":[{"id":"p1","name":"a","hardRealtime":true},{"id":"p1","name":"b","hardRealtime":false}]})",
       "",
       {true, "http://localhost:8080/", std::nullopt},
       R"({"Image":"team/app:1.0","Labels":{"qvx.app.appIcon":"none","qvx.app.appName":"Kiosk app",)"
       R"("qvx.app.appUrl":"http://localhost:8080/","qvx.app.isVisible":"true"},)" + host_config,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer_programs(row.programs);
    auto manifest = make_manifest("p1", bundle);
    manifest.registry.host = row.host;
    manifest.accessibility = row.accessibility;
    // The Engine and cloud doubles keep every earlier row's requests; these counts let each row
    // look only at its own.
    const auto calls_before = engine_.requests().size();
    const auto posts_before = posts().size();
    const auto run = deploy(testing::docker_manager_for(engine_), manifest);

    const auto requests = engine_.requests();
    std::vector<std::string> calls;
    for (auto i = calls_before; i < requests.size(); ++i) calls.push_back(engine_call(requests[i]));
    // There are four calls: pull, list, create and start. The pull at index 0 is not compared
    // here, and the continue below avoids indexing past a shorter list.
    EXPECT_EQ(calls.size(), 4U) << ::testing::PrintToString(calls);
    if (calls.size() != 4U) continue;
    // Lists all containers, stopped ones included, with an empty filter object, URL-encoded as
    // %7B%7D.
    EXPECT_EQ(calls[1], "GET /containers/json?all=true&size=false&filters=%7B%7D");
    EXPECT_EQ(calls[2], "POST /containers/create?name=p1");
    EXPECT_EQ(calls[3], "POST /containers/p1/start");
    EXPECT_EQ(requests[calls_before + 2].body, row.create_body);
    EXPECT_EQ(requests[calls_before + 3].body, "");

    // The start report names the Id from the create answer, c0ffee42, although start was addressed
    // by name.
    std::vector<Post> expected = {
        log_post(manifest.build_id, "Received deployment request. Agent version is 1.0.21."),
        log_post(manifest.build_id,
                 "Pulling down image from Corvane's servers. This may take some time depending on their size."),
        log_post(manifest.build_id, "Stopping existing program, if required."),
        log_post(manifest.build_id, "Starting container c0ffee42 on device."),
        log_post(manifest.build_id, "Done."),
        status_post(COMPLETED_PATH, manifest.build_id),
    };
    const auto all_posts = posts();
    expect_posts(std::vector<Post>(all_posts.begin() + static_cast<std::ptrdiff_t>(posts_before), all_posts.end()),
                 expected);

    // Only these messages are picked out of all INFO records, so other records may come between
    // them, but each must appear once and in this order.
    std::vector<std::string> own = {
        "Accessibility set: " + std::string(row.accessibility.is_visible_on_device_app_screen ? "true" : "false"),
        "Fetching new program channels.",
        "Starting to process deployment manifest",
        "Setting bind path to " + bind,
    };
    if (row.hard_realtime) own.push_back("Hard realtime enabled.");
    own.push_back("Container started successfully.");
    std::vector<std::string> seen;
    for (const auto& message : at_level(run, "INFO")) {
      if (std::find(own.begin(), own.end(), message) != own.end()) seen.push_back(message);
    }
    EXPECT_EQ(seen, own);
    EXPECT_TRUE(at_level(run, "ERROR").empty()) << run.text;
    // A started container clears the flag; the tests where create or start fails expect it to stay
    // set.
    EXPECT_FALSE(run.program_logs_current);
    EXPECT_EQ(config::AgentConfig(config_).get_device_name(), "Front desk");
  }
}

// The pull and the bundle download wait for each other here: only a deployment that runs them at the same time
// gets past them. The password reaches the Engine in the pull's credentials and nothing else.
TEST_F(ScriptedDeploymentTest, PullsAndDownloadsAtOnceAndShowsThePasswordToTheEngineAlone) {
  // The programs list is empty, so hard realtime is off and no Cmd is sent.
  answer_programs(R"({"programs":[]})");
  std::atomic<bool> pull_saw_download{false};
  std::atomic<bool> download_saw_pull{false};
  const std::string zip = testing::make_zip({{"f", "1"}});
  // Each handler blocks for up to 20s until the other server has seen a request. If the deployment
  // ran the two in turn, the first handler would wait out its 20s, its flag would stay false, and
  // the test would fail.
  engine_.route("POST", "/images/create", [&](const testing::RecordedRequest&) {
    pull_saw_download = bundles_.wait_for_requests(1, 20s);
    return Reply::with(200, R"({"status":"Done"})");
  });
  bundles_.route("GET", BUNDLE_PATH, [&](const testing::RecordedRequest&) {
    download_saw_pull = engine_.wait_for_requests(1, 20s);
    return Reply::with(200, zip);
  });
  auto manifest = make_manifest("p1", bundles_.base_url() + BUNDLE_PATH);
  const auto run = deploy(testing::docker_manager_for(engine_), manifest);
  EXPECT_TRUE(pull_saw_download);
  EXPECT_TRUE(download_saw_pull);
  ASSERT_EQ(posts().back().path, COMPLETED_PATH);

  const auto& password = manifest.registry.password;
  // The first Engine request is the pull, whose X-Registry-Auth header carries the base64-encoded
  // credentials that must contain the password.
  const auto pull = engine_.requests().front();
  const auto auth = pull.header("X-Registry-Auth");
  ASSERT_TRUE(auth);
  EXPECT_NE(base64::decode(*auth)->find(password), std::string::npos);
  EXPECT_EQ(run.text.find(password), std::string::npos);
  for (const auto& request : engine_.requests()) {
    // Apart from the pull, no Engine request body may hold the password.
    if (request.path != "/images/create") {
      EXPECT_EQ(request.body.find(password), std::string::npos);
    }
  }
  for (const auto& request : cloud_.requests()) EXPECT_EQ(request.body.find(password), std::string::npos);
}

// Failures of the Engine that this machine's real Engine cannot be made to show.
TEST_F(ScriptedDeploymentTest, AnEngineThatRefusesEndsTheDeploymentAndFailsTheBuild) {
  answer_programs(R"({"programs":[]})");
  const std::string bundle = serve_bundle(testing::make_zip({{"f", "1"}}));
  struct Row {
    const char* name;
    Reply create;
    Reply start;
    // The only ERROR record the run may write.
    std::string error;
    std::vector<std::string> later_lines;  // after line 4
  };
  const Row rows[] = {
      {"create refused", Reply::with(500, R"({"message":"no space left on device"})"), Reply::with(204),
       "Failed to create container: Docker responded with status code 500: no space left on device",
       {"Deployment failed. Could not create container: Docker responded with status code 500: no space left on device"}},
      {"create answered without an id", Reply::with(201, R"({"Warnings":[]})"), Reply::with(204),
       "Failed to create container: the Engine's answer names no container id",
       {"Deployment failed. Could not create container: the Engine's answer names no container id"}},
      {"start refused", Reply::with(201, R"({"Id":"abc"})"), Reply::with(404, R"({"message":"No such container: p1"})"),
       "Failed to start container: Docker responded with status code 404: No such container: p1",
       {"Starting container abc on device.",
        "Deployment failed. Could not start container: Docker responded with status code 404: No such container: p1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only create and start are replaced for each row; the pull and the listing keep the fixture's
    // defaults.
    engine_.route("POST", "/containers/create", row.create);
    engine_.route("POST", "/containers/p1/start", row.start);
    const auto posts_before = posts().size();
    const auto manifest = make_manifest("p1", bundle);
    const auto run = deploy(testing::docker_manager_for(engine_), manifest);
    EXPECT_EQ(at_level(run, "ERROR"), std::vector<std::string>{row.error});
    std::vector<Post> expected = {
        log_post(manifest.build_id, "Received deployment request. Agent version is 1.0.21."),
        log_post(manifest.build_id,
                 "Pulling down image from Corvane's servers. This may take some time depending on their size."),
        log_post(manifest.build_id, "Stopping existing program, if required."),
    };
    for (std::size_t i = 0; i < row.later_lines.size(); ++i) {
      // Only the final line is an error report. Example: in "start refused", "Starting container
      // abc on device." is info and the "Deployment failed" line is error.
      expected.push_back(log_post(manifest.build_id, row.later_lines[i], i + 1 == row.later_lines.size()));
    }
    expected.push_back(status_post(FAILED_PATH, manifest.build_id));
    const auto all_posts = posts();
    expect_posts(std::vector<Post>(all_posts.begin() + static_cast<std::ptrdiff_t>(posts_before), all_posts.end()),
                 expected);
    // Cleared only by the settling step of a started container (none existed to remove).
    EXPECT_TRUE(run.program_logs_current);
  }
}

// The removal's outcome is not the deployment's concern: it goes on and completes.
TEST_F(ScriptedDeploymentTest, ARefusedRemovalOfTheOldContainerDoesNotStopTheDeployment) {
  answer_programs(R"({"programs":[]})");
  // The listing shows p1 running, so the service asks to delete it, and the delete is answered
  // 409.
  engine_.route("GET", "/containers/json", Reply::with(200, R"([{"Names":["/p1"],"State":"running"}])"));
  engine_.route("DELETE", "/containers/p1", Reply::with(409, R"({"message":"removal in progress"})"));
  const auto manifest = make_manifest("p1", serve_bundle(testing::make_zip({{"f", "1"}})));
  const auto run = deploy(testing::docker_manager_for(engine_), manifest);
  // The refusal is logged as the only error, and the calls below go on to create and start.
  EXPECT_EQ(at_level(run, "ERROR"), std::vector<std::string>{"Failed to remove container p1."});
  std::vector<std::string> calls;
  for (const auto& request : engine_.requests()) calls.push_back(request.method + " " + request.path);
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /images/create", "GET /containers/json", "DELETE /containers/p1",
                                             "POST /containers/create", "POST /containers/p1/start"}));
  EXPECT_EQ(posts().back().path, COMPLETED_PATH);
  // That makes six reports: received, pulling, stopping, starting, done and the completed status,
  // as in a deployment with nothing to remove.
  EXPECT_EQ(posts().size(), 6U);
  EXPECT_FALSE(run.program_logs_current);
}

// A container whose removal the Engine refused still runs, on its own files: when its name then keeps the new
// container from being made, those files are back where it sees them, and nothing of the new bundle stays.
TEST_F(ScriptedDeploymentTest, AContainerThatCouldNotBeRemovedKeepsItsOwnBundle) {
  answer_programs(R"({"programs":[]})");
  engine_.route("GET", "/containers/json", Reply::with(200, R"([{"Names":["/p1"],"State":"running"}])"));
  engine_.route("DELETE", "/containers/p1", Reply::with(409, R"({"message":"removal in progress"})"));
  // Create is refused because the name is still taken, which ends the deployment after the new
  // bundle was already fetched.
  engine_.route("POST", "/containers/create", Reply::with(409, R"({"message":"the name /p1 is already in use"})"));
  // The old container's file is written before the run; the new bundle brings main.py in its
  // place.
  dir_.write("programs/p1/init.py", "print('old')\n");
  const auto manifest = make_manifest("p1", serve_bundle(testing::make_zip({{"main.py", "print('new')\n"}})));
  const auto run = deploy(testing::docker_manager_for(engine_), manifest);
  EXPECT_EQ(at_level(run, "ERROR"),
            (std::vector<std::string>{
                "Failed to remove container p1.",
                "Failed to create container: Docker responded with status code 409: the name /p1 is already in use"}));
  EXPECT_EQ(posts().back().path, FAILED_PATH);
  std::vector<std::string> left;
  // Collected relative to the programs directory and sorted, so the comparison does not depend on
  // the order of iteration.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(programs_)) {
    left.push_back(entry.path().lexically_relative(programs_).string());
  }
  std::sort(left.begin(), left.end());
  // Only the old file is left: main.py from the new bundle is gone and init.py is back.
  EXPECT_EQ(left, (std::vector<std::string>{"p1", "p1/init.py"}));
  EXPECT_EQ(testing::read_file(programs_ / "p1" / "init.py"), "print('old')\n");
}

// The cloud's grants cannot be had: the refresh fails, and the deployment goes on without it.
class UnansweredGrants : public channel_manager::ChannelApiProvider {
 public:
  // Returning no grants makes the channel refresh fail with the "No channel grants found." error
  // checked below.
  boost::asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    co_return std::nullopt;
  }
};

TEST_F(ScriptedDeploymentTest, AFailedChannelRefreshDoesNotStopTheDeployment) {
  answer_programs(R"({"programs":[]})");
  const auto manifest = make_manifest("p1", serve_bundle(testing::make_zip({{"f", "1"}})));
  // A channel manager built over the grant provider above, with the program-log hooks, is passed
  // to the three-argument deploy in place of the fixture's manager without grants.
  channel_manager::SharedChannelManager channels(
      pool_.get_executor(), channel_manager::ChannelManager(pool_.get_executor(), std::make_shared<UnansweredGrants>(),
                                                            parts::cc::program_log_hooks()));
  const auto run = deploy(testing::docker_manager_for(engine_), manifest, channels);
  // The refresh failure is the only error, and the deployment still sends its six reports and
  // completes.
  EXPECT_EQ(at_level(run, "ERROR"),
            std::vector<std::string>{"Unable to update managed channels: No channel grants: No channel grants found."});
  EXPECT_EQ(posts().back().path, COMPLETED_PATH);
  EXPECT_EQ(posts().size(), 6U);
}

TEST(DeploymentBanner, CarriesTheTimeInRfc3339AndTheBuildId) {
  // The expected text shows 120 milliseconds printed as a three-digit fraction, with offset
  // +00:00.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600120));
  EXPECT_EQ(deployment_banner("b-7", at),
            "2024-05-01T10:00:00.120+00:00 ########### Deployment ID b-7 Deployed #############");
  // An instant on a whole second is printed with no fractional part at all.
  EXPECT_EQ(deployment_banner("b-7", std::chrono::system_clock::time_point(std::chrono::seconds(1714557600))),
            "2024-05-01T10:00:00+00:00 ########### Deployment ID b-7 Deployed #############");
  // The time in front reads back as the instant, as the program-log frame needs it.
  const auto line = deployment_banner("x", std::chrono::system_clock::now());
  // The text before the first space must parse back as RFC 3339.
  EXPECT_TRUE(rfc3339::parse(line.substr(0, line.find(' '))));
}

}  // namespace
}  // namespace velmora::parts::deploy
