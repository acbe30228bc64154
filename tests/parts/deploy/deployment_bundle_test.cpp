// What a program's running container sees of its bundle while later deployments of the program succeed or fail,
// against the real Docker Engine and the local registry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "deployment_fixture.hpp"
#include "platform/base64.hpp"
#include "support/docker_env.hpp"
#include "support/zip_writer.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// An image of the test registry whose command runs until it is stopped, so that a program's container stays up
// to be looked into; made from the local test image and pushed once.
constexpr const char* READER_IMAGE = "corvane-test/bundle-reader:latest";
constexpr const char* READER_REPOSITORY = "corvane-test/bundle-reader";
constexpr const char* READER_COMMAND = R"(CMD ["sleep", "600"])";

using Files = std::map<std::string, std::string>;

// The files of the program's bundle as the process `pid` sees them at its "/usr/src/app", through its own mounts.
Files files_seen_by(std::int64_t pid) {
  const fs::path app = fs::path("/proc") / std::to_string(pid) / "root/usr/src/app";
  Files files;
  std::error_code ec;
  for (fs::recursive_directory_iterator entry(app, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (entry->is_regular_file()) files[entry->path().lexically_relative(app).string()] = testing::read_file(*entry);
  }
  return files;
}

// The names and sizes, for a failure message that a mebibyte of content would drown.
std::string describe(const std::optional<Files>& files) {
  if (!files) return "nothing";
  std::string text = "{";
  for (const auto& [name, content] : *files) text += " " + name + " (" + std::to_string(content.size()) + " bytes)";
  return text + " }";
}
// Whether `seen` holds `expected` byte for byte.
::testing::AssertionResult same_files(const std::optional<Files>& seen, const Files& expected) {
  if (seen == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(seen) << " instead of " << describe(expected);
}

class DeploymentBundleTest : public DeploymentTest {
 protected:
  DeploymentBundleTest() : client_(*docker::Client::from_local_defaults()) {}

  void SetUp() override {
    const auto& env = testing::docker_test_env();
    const std::string reference = reader_reference();
    const docker::Headers auth{{"X-Registry-Auth", registry_auth()}};
    const docker::Query pull{{"fromImage", reference}};
    if (!testing::run_on(pool_, client_.request_progress("POST", "/images/create", pull, auth))) {
      const std::string maker = testing::test_container_name("reader-image");
      testing::run_on(pool_, testing::create_test_container(client_, maker, {"true"}));
      const docker::Query commit{{"container", maker},
                                 {"repo", env.registry + "/" + READER_REPOSITORY},
                                 {"tag", "latest"},
                                 {"changes", READER_COMMAND}};
      const auto committed = testing::run_on(pool_, client_.request("POST", "/commit", commit));
      testing::run_on(pool_, testing::remove_test_container(client_, maker));
      ASSERT_TRUE(committed) << committed.error().text();
      const auto pushed = testing::run_on(
          pool_, client_.request_progress("POST", "/images/" + env.registry + "/" + READER_REPOSITORY + "/push",
                                          {{"tag", "latest"}}, auth));
      ASSERT_TRUE(pushed) << pushed.error().text();
    }
    // Each deployment pulls it from the registry for real.
    testing::run_on(pool_, testing::remove_image_tag(client_, reference));
  }
  void TearDown() override {
    for (const auto& name : containers_) testing::run_on(pool_, testing::remove_test_container(client_, name));
    testing::run_on(pool_, testing::remove_image_tag(client_, reader_reference()));
  }

  static std::string reader_reference() { return testing::docker_test_env().registry + "/" + READER_IMAGE; }
  static std::string registry_auth() {
    const auto& env = testing::docker_test_env();
    return base64::encode(
        nlohmann::json{{"username", env.user}, {"password", env.password}, {"serveraddress", env.registry + "/"}}
            .dump());
  }

  manifest::DeploymentManifest reader_manifest(const std::string& id, const std::string& bundle_url) const {
    const auto& env = testing::docker_test_env();
    auto manifest = make_manifest(id, bundle_url);
    manifest.registry = {env.registry, env.user, env.password};
    manifest.program.image_name = READER_IMAGE;
    return manifest;
  }

  // The running container's id and process; nothing when it does not run.
  std::optional<std::pair<std::string, std::int64_t>> running(const std::string& name) {
    const auto inspected = testing::run_on(pool_, client_.inspect_container(name));
    if (!inspected || !(*inspected)["State"]["Running"].get<bool>()) return std::nullopt;
    return std::pair{(*inspected)["Id"].get<std::string>(), (*inspected)["State"]["Pid"].get<std::int64_t>()};
  }

  std::vector<std::string> programs_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(programs_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  docker::Client client_;
  std::vector<std::string> containers_;
};

// The old container keeps its own files byte for byte while a later deployment fails, whether the image or the
// bundle fails it, and while a successful one stops it; only its successor sees the new files.
TEST_F(DeploymentBundleTest, TheRunningContainerReadsItsOwnBundleUntilItIsRemoved) {
  const std::string id = testing::test_container_name("bundle");
  containers_.push_back(id);
  answer_programs(R"({"programs":[{"id":")" + id + R"(","name":"n","hardRealtime":false}]})");
  std::string logo(150000, '\0');
  std::mt19937 random(5);
  for (auto& c : logo) c = static_cast<char>(random() % 9);
  const Files first_files = {{"init.py", "print('v1')\n"}, {"assets/logo.bin", logo}, {"conf/app.json", "{}\n"}};
  const Files next_files = {{"main.py", "print('v2')\n"}};
  bundles_.route("GET", "/v1.zip",
                 Reply::with(200, testing::make_zip({{"init.py", "print('v1')\n", 8},
                                                     {"assets/logo.bin", logo, 93},
                                                     {"conf/app.json", "{}\n", 12}})));
  bundles_.route("GET", "/v2.zip", Reply::with(200, testing::make_zip({{"main.py", "print('v2')\n", 8}})));
  bundles_.route("GET", "/broken.zip", Reply::with(200, "this is not a zip archive"));

  const auto first = deploy(DockerManager(client_), reader_manifest(id, bundles_.base_url() + "/v1.zip"));
  ASSERT_EQ(posts().back().path, COMPLETED_PATH) << first.text;
  const auto old = running(id);
  ASSERT_TRUE(old) << first.text;
  EXPECT_TRUE(same_files(files_seen_by(old->second), first_files));

  const struct {
    const char* name;
    std::string bundle;
    bool wrong_password;
    std::string line;
  } failures[] = {
      {"the registry refuses the password", "/v2.zip", true,
       "Deployment failed. Could not perform image pull step successfully."},
      {"the bundle is not a zip archive", "/broken.zip", false,
       "Deployment failed. Could not perform un-bundle step successfully."},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    auto manifest = reader_manifest(id, bundles_.base_url() + failure.bundle);
    if (failure.wrong_password) manifest.registry.password = "wrong-" + manifest.registry.password;
    const auto run = deploy(DockerManager(client_), manifest);
    const auto all = posts();
    ASSERT_GE(all.size(), 2U);
    EXPECT_EQ(all[all.size() - 2].body, log_post(manifest.build_id, failure.line, true).body) << run.text;
    EXPECT_EQ(all.back().path, FAILED_PATH);
    EXPECT_EQ(running(id), old);
    EXPECT_TRUE(same_files(files_seen_by(old->second), first_files));
    EXPECT_EQ(programs_entries(), std::vector<std::string>{id});
  }

  // While its removal is announced, the old container still sees its own files.
  std::mutex seen_mutex;
  std::optional<Files> seen_at_stop;
  const std::string stopping = log_post("build-" + id, "Stopping existing program, if required.").body;
  cloud_.route("POST", ADD_LOG_PATH, [&](const testing::RecordedRequest& request) {
    if (request.body == stopping) {
      const std::lock_guard lock(seen_mutex);
      seen_at_stop = files_seen_by(old->second);
    }
    return Reply::with(200);
  });
  const auto replaced = deploy(DockerManager(client_), reader_manifest(id, bundles_.base_url() + "/v2.zip"));
  ASSERT_EQ(posts().back().path, COMPLETED_PATH) << replaced.text;
  {
    const std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(same_files(seen_at_stop, first_files));
  }
  const auto successor = running(id);
  ASSERT_TRUE(successor) << replaced.text;
  EXPECT_NE(successor->first, old->first);
  EXPECT_TRUE(same_files(files_seen_by(successor->second), next_files));
  EXPECT_EQ(programs_entries(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace velmora::parts::deploy
