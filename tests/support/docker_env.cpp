/*
 * Helpers for tests against a real Docker Engine. The environment file written by the setup script
 * is parsed once into DockerTestEnv. The coroutines create, remove and inspect containers and
 * images through docker::Client. Creation throws on failure, while the removals ignore theirs.
 */
#include "support/docker_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmora::testing {

const DockerTestEnv& docker_test_env() {
  // A static local is initialized once and thread-safely. If the lambda throws, initialization is
  // attempted again on the next call.
  static const DockerTestEnv env = [] {
    const char* dir = std::getenv("CORVANE_TEST_ENV_DIR");
    const std::string file = std::string(dir != nullptr ? dir : "/var/lib/corvane-test-env") + "/env";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("no " + file + ": run scripts/test-env up first");
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      // Lines without '=' are skipped. Only the first '=' splits, so values may contain more of
      // them. Keys absent from the file become empty strings through operator[].
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return DockerTestEnv{values["CORVANE_TEST_REGISTRY"], values["CORVANE_TEST_REGISTRY_USER"],
                         values["CORVANE_TEST_REGISTRY_PASSWORD"], values["CORVANE_TEST_IMAGE"],
                         values["CORVANE_TEST_LOCAL_IMAGE"]};
  }();
  return env;
}

std::string test_container_name(const std::string& suffix) {
  // The process id keeps names from colliding between test processes that run at the same time.
  return "corvane-test-" + std::to_string(::getpid()) + "-" + suffix;
}

boost::asio::awaitable<void> create_test_container(const docker::Client& client, std::string name,
                                                   std::vector<std::string> command,
                                                   std::map<std::string, std::string> labels) {
  nlohmann::json body = {{"Image", docker_test_env().local_image},
                         {"Cmd", command},
                         {"HostConfig", {{"NetworkMode", "host"}}}};
  if (!labels.empty()) body["Labels"] = labels;
  docker::Query query{{"name", name}};
  // Only the create call is made, so the container is left created but not started.
  auto created = co_await client.request("POST", "/containers/create", std::move(query), body.dump());
  if (!created) throw std::runtime_error("cannot create container " + name + ": " + created.error().text());
}

boost::asio::awaitable<void> remove_test_container(const docker::Client& client, std::string name) {
  docker::Query query{{"force", "true"}};
  auto removed = co_await client.request("DELETE", "/containers/" + name, std::move(query));
  (void)removed;
}

boost::asio::awaitable<std::string> container_status(const docker::Client& client, std::string name) {
  auto inspected = co_await client.inspect_container(name);
  // Any failed inspection, not only an absent container, yields "missing". Otherwise the result is
  // the string at State.Status.
  if (!inspected) co_return "missing";
  co_return (*inspected)["State"]["Status"].get<std::string>();
}

boost::asio::awaitable<bool> image_exists(const docker::Client& client, std::string reference) {
  // Any error from the image inspection is reported as the image being absent.
  auto inspected = co_await client.request("GET", "/images/" + reference + "/json");
  co_return inspected.has_value();
}

boost::asio::awaitable<void> remove_image_tag(const docker::Client& client, std::string reference) {
  // "noprune" keeps the untagged parent images that the removal would otherwise delete.
  docker::Query query{{"noprune", "true"}};
  auto removed = co_await client.request("DELETE", "/images/" + reference, std::move(query));
  (void)removed;
}

}  // namespace velmora::testing
