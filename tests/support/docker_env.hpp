#pragma once
// The local Docker Engine and registry that scripts/test-env brings up, and helpers for test containers.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "platform/docker/client.hpp"

namespace velmora::testing {

struct DockerTestEnv {
  std::string registry;  // host:port
  std::string user;
  std::string password;
  std::string image;        // name inside the registry
  std::string local_image;  // the same image, local only
};

// Reads the env file of scripts/test-env ("$CORVANE_TEST_ENV_DIR/env", default /var/lib/corvane-test-env/env);
// throws with a hint when it is missing.
const DockerTestEnv& docker_test_env();

// A container name unique to this test process: "corvane-test-<pid>-<suffix>".
std::string test_container_name(const std::string& suffix);

// Creates (not starts) a container of the local test image running `command`, named `name`, with `labels`.
boost::asio::awaitable<void> create_test_container(const docker::Client& client, std::string name,
                                                   std::vector<std::string> command,
                                                   std::map<std::string, std::string> labels = {});
// Removes it by force; a missing container is fine.
boost::asio::awaitable<void> remove_test_container(const docker::Client& client, std::string name);
// The container's "State" object from inspection ("Running", "Status", ...).
boost::asio::awaitable<std::string> container_status(const docker::Client& client, std::string name);

// Whether the Engine holds an image under `reference` ("host:port/name:tag").
boost::asio::awaitable<bool> image_exists(const docker::Client& client, std::string reference);
// Removes the tag `reference` (the image stays while other tags name it); a missing tag is fine.
boost::asio::awaitable<void> remove_image_tag(const docker::Client& client, std::string reference);

}  // namespace velmora::testing
