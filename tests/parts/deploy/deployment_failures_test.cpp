// How a deployment ends at each of its failures, against the real Docker Engine and the local registry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "deployment_fixture.hpp"
#include "support/docker_env.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

using testing::Reply;

// The start of an add-log body whose text begins with `text`.
Post log_post_starting(const std::string& build_id, const std::string& text, bool error) {
  Post post = log_post(build_id, text, error);
  post.body.resize(post.body.size() - std::string(R"("})").size());
  post.prefix = true;
  return post;
}

// Fixture that deploys against the real Docker Engine reachable from local defaults; it records
// whether the test image tag already existed, and at the end removes every container it handed out
// and any tag the tests themselves brought in.
class DeploymentFailureTest : public DeploymentTest {
 protected:
  // The client made from local defaults is dereferenced directly, so these tests need one to be
  // made.
  DeploymentFailureTest() : client_(*docker::Client::from_local_defaults()) {}
  // Checking before any deployment pulls lets TearDown remove only a tag the tests pulled, leaving
  // one the machine already had.
  void SetUp() override { tag_was_there_ = testing::run_on(pool_, testing::image_exists(client_, reference())); }
  void TearDown() override {
    // Each id handed out by registry_manifest is removed here, whether or not a container was ever
    // created for it.
    for (const auto& name : containers_) testing::run_on(pool_, testing::remove_test_container(client_, name));
    if (!tag_was_there_) testing::run_on(pool_, testing::remove_image_tag(client_, reference()));
  }

  // The full reference that the deployment pulls and that SetUp and TearDown check and remove.
  static std::string reference() {
    return testing::docker_test_env().registry + "/" + testing::docker_test_env().image;
  }
  // A manifest of the test registry and image; the container it names is removed at the end.
  manifest::DeploymentManifest registry_manifest(const std::string& id, const std::string& bundle_url) {
    const auto& env = testing::docker_test_env();
    auto manifest = make_manifest(id, bundle_url);
    manifest.registry = {env.registry, env.user, env.password};
    manifest.program.image_name = env.image;
    // Recording the id as the manifest is built ties cleanup to every row, including rows whose
    // container is never created.
    containers_.push_back(id);
    return manifest;
  }

  docker::Client client_;
  std::vector<std::string> containers_;
  // Starts true so that TearDown removes no tag unless SetUp saw it missing.
  bool tag_was_there_ = true;
};

// Each row makes a deployment fail at a different step, then checks its ERROR records, the reports
// sent after the opening ones, the saved device name and the container left behind.
TEST_F(DeploymentFailureTest, EachFailureEndsTheDeploymentWithItsLinesAndReports) {
  const auto& env = testing::docker_test_env();
  const std::string bundle = serve_bundle(testing::make_zip({{"init.py", "print('hi')\n"}}));
  // The bundle server answers 404 for this path, which drives the rows with a missing bundle.
  bundles_.route("GET", "/missing.zip", Reply::with(404, "no such bundle"));
  const std::string missing = bundles_.base_url() + "/missing.zip";
  const std::string pulling =
      "Pulling down image from Corvane's servers. This may take some time depending on their size.";
  // Only the start of the pull error is fixed; the status code the registry gives follows it and
  // is matched by prefix.
  const std::string pull_failed = "Failed to pull image: " + reference() + ". Server responded with status code ";
  const std::string not_found = "Failed to download ZIP: " + missing + " returned status 404 Not Found";

  struct Row {
    const char* name;
    std::string id;
    // The status the cloud answers the programs query with; 500 makes fetching device programs
    // fail before anything else runs.
    unsigned programs_status;
    bool hard_realtime;
    bool wrong_password;
    bool missing_bundle;
    std::vector<std::string> errors;  // the starts of the ERROR records, in any order
    // The reports after line 2 (or all of them, when `from_start`) before the failed status: "!" marks an error
    // line, "..." one whose text only begins so, and "{}" stands for the created container's id.
    std::vector<std::string> lines;
    // When true, the expected reports are `lines` alone, without the two opening reports, as in
    // the row whose programs query fails.
    bool from_start;
    // Whether the manifest's "Front desk" has reached the config by the end; only the row whose
    // programs query fails keeps "Old desk".
    bool device_name_written;
    const char* container;  // the container's status afterwards
  };
  // In the row where both the pull and the download fail, both errors are logged, but the report
  // names only the un-bundle step.
  const Row rows[] = {
      {"device programs not fetched", testing::test_container_name("no-programs"), 500, false, false, false,
       {"Error: QVX-E10002 - Unhandled/unknown authentication error.", "Could not get device programs."},
       {"!Deployment failed. Could not get device programs."}, true, false, "missing"},
      {"bundle not found", testing::test_container_name("no-bundle"), 200, false, false, true,
       {not_found}, {"!Deployment failed. Could not perform un-bundle step successfully."}, false, true, "missing"},
      {"wrong registry password", testing::test_container_name("no-pull"), 200, false, true, false,
       {pull_failed}, {"!Deployment failed. Could not perform image pull step successfully."}, false, true,
       "missing"},
      {"both failing: only the bundle is reported", testing::test_container_name("neither"), 200, false, true, true,
       {pull_failed, not_found}, {"!Deployment failed. Could not perform un-bundle step successfully."}, false,
       true, "missing"},
      // A valid directory name that the Engine refuses as a container name.
      {"container create refused", "corvane test " + std::to_string(::getpid()), 200, false, false, false,
       {"Failed to create container: Docker responded with status code 400: "},
       {"Stopping existing program, if required.",
        "!Deployment failed. Could not create container: Docker responded with status code 400: ..."},
       false, true, "missing"},
      // The test image has no chrt, so the hard-realtime command cannot start.
      {"container start refused", testing::test_container_name("realtime"), 200, true, false, false,
       {"Failed to start container: Docker responded with status code "},
       {"Stopping existing program, if required.", "Starting container {} on device.",
        "!Deployment failed. Could not start container: Docker responded with status code ..."},
       false, true, "created"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The config is rewritten for each row, so a device name saved by an earlier row cannot
    // satisfy this row's check.
    dir_.write("config/default.yml",
               "agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: 9000\ndevice_name: Old desk\n");
    // The listed program has the row's id, so its hardRealtime value decides whether the
    // container's command is wrapped in chrt.
    answer_programs(R"({"programs":[{"id":")" + row.id + R"(","name":"n","hardRealtime":)" +
                        (row.hard_realtime ? "true" : "false") + "}]}",
                    row.programs_status);
    auto manifest = registry_manifest(row.id, row.missing_bundle ? missing : bundle);
    // Only the password changes, so the pull reaches the test registry with the right user and is
    // refused.
    if (row.wrong_password) manifest.registry.password = "wrong-" + env.password;
    // The cloud double keeps the reports of earlier rows; counting them first lets the check below
    // take only this row's.
    const auto posts_before = posts().size();
    const auto run = deploy(DockerManager(client_), manifest);

    const auto errors = at_level(run, "ERROR");
    // The records are compared without regard to order: the count must match, and each expected
    // start must match exactly one record, so a repeated error fails.
    EXPECT_EQ(errors.size(), row.errors.size()) << ::testing::PrintToString(errors);
    for (const auto& start : row.errors) {
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const auto& e) { return e.rfind(start, 0) == 0; }), 1)
          << start << " in " << ::testing::PrintToString(errors);
    }

    // Inspected before building the expectations, because "{}" and the command check need the
    // container's Id and Config; for rows whose container is missing the result may be empty.
    const auto inspected = testing::run_on(pool_, client_.inspect_container(row.id));
    EXPECT_EQ(testing::run_on(pool_, testing::container_status(client_, row.id)), row.container);
    std::vector<Post> expected;
    if (!row.from_start) {
      expected.push_back(log_post(manifest.build_id, "Received deployment request. Agent version is 1.0.21."));
      expected.push_back(log_post(manifest.build_id, pulling));
    }
    // Example: "!Deployment failed. Could not start container: Docker responded with status code
    // ..." ends in "...", so substr(1, size - 4) drops the "!" and the dots, and the error post is
    // matched by prefix.
    for (std::string line : row.lines) {
      if (line.starts_with("!")) {
        expected.push_back(line.ends_with("...")
                               ? log_post_starting(manifest.build_id, line.substr(1, line.size() - 4), true)
                               : log_post(manifest.build_id, line.substr(1), true));
        continue;
      }
      // Replaced by the created container's Id, which the start report names.
      if (const auto at = line.find("{}"); at != std::string::npos) {
        EXPECT_TRUE(inspected);
        if (!inspected) continue;
        line.replace(at, 2, (*inspected)["Id"].get<std::string>());
      }
      expected.push_back(log_post(manifest.build_id, line));
    }
    // Every row ends with the failed status and no completed one.
    expected.push_back(status_post(FAILED_PATH, manifest.build_id));
    const auto all_posts = posts();
    expect_posts(std::vector<Post>(all_posts.begin() + static_cast<std::ptrdiff_t>(posts_before), all_posts.end()),
                 expected);

    // Reads the config file again, so the value comes from what the deployment saved rather than
    // from a cached copy.
    EXPECT_EQ(config::AgentConfig(config_).get_device_name(),
              row.device_name_written ? "Front desk" : "Old desk");
    // A container whose start failed is still kept with the command the realtime program needs.
    if (std::string(row.container) == "created") {
      EXPECT_TRUE(inspected);
      if (!inspected) continue;
      EXPECT_EQ((*inspected)["Config"]["Cmd"],
                nlohmann::json::array({"chrt", "-r", "99", "python", "-u", "./init.py"}));
    }
    // Neither the password nor the wrong one appears in any log record, at any level, or in any report.
    EXPECT_EQ(run.text.find(env.password), std::string::npos);
    for (const auto& post : all_posts) EXPECT_EQ(post.body.find(env.password), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::parts::deploy
