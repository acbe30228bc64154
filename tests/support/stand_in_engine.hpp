#pragma once
// The Docker manager of the deployment tests, talking to a stand-in Engine (an HttpDouble) over TCP.

#include <string>

#include "parts/deploy/docker_manager.hpp"
#include "platform/docker/client.hpp"
#include "platform/docker/endpoint.hpp"
#include "support/http_double.hpp"

namespace velmora::testing {

// Reaches `engine` as "DOCKER_HOST=tcp://..." would.
inline parts::deploy::DockerManager docker_manager_for(const HttpDouble& engine) {
  return parts::deploy::DockerManager(
      docker::Client(*docker::parse_endpoint("tcp://127.0.0.1:" + std::to_string(engine.port()))));
}

}  // namespace velmora::testing
