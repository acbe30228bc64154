#pragma once
// The agent's operations on program containers: list, remove, stop, start and image pull. Every program runs
// in one container named by its program id.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "platform/docker/client.hpp"
#include "platform/result.hpp"

namespace velmora::parts::deploy {

// One program container as the list shows it.
struct ProgramStatus {
  std::string name;                    // the first Docker name without its leading "/"s: the program id
  std::string state;                   // the Engine's "State", e.g. "running", "exited", "created"
  std::optional<std::int64_t> created;  // the Engine's "Created", seconds since the Unix epoch
  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

class DockerManager {
 public:
  explicit DockerManager(docker::Client client) : client_(std::move(client)) {}
  // A client on "DOCKER_HOST" or the local socket, with the 120 s answer limit.
  static Result<DockerManager, docker::Error> from_local_defaults();

  const docker::Client& client() const { return client_; }

  // Every container, running or not, under its program id; the first one listed wins a name.
  boost::asio::awaitable<Result<std::map<std::string, ProgramStatus>, docker::Error>> list_containers() const;

  // Clears `program_logs_current`, waits 8 seconds and removes the container by force. Only a failed list is
  // returned; a refused removal is logged and counts as done.
  boost::asio::awaitable<Result<void, docker::Error>> remove_container(
      std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const;

  // Only a failed list is returned; a refused stop is logged.
  boost::asio::awaitable<Result<void, docker::Error>> stop_container(
      std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const;

  // Starts the container (already running is fine) and moves its log position to now.
  boost::asio::awaitable<Result<void, docker::Error>> start_container(
      std::string program_id, cc::cc_global::SharedProgramLogsCurrent program_logs_current) const;

  // Pulls "{registry_host}{image_name}" with the credentials, which go to the Engine and nowhere else.
  boost::asio::awaitable<Result<void, docker::Error>> pull_image(std::string image_name, std::string registry_host,
                                                                 std::string username, std::string password) const;

 private:
  // Whether a container is named "/{program_id}"; only a failed list is an error.
  boost::asio::awaitable<Result<bool, docker::Error>> container_exists(const std::string& program_id) const;

  docker::Client client_;
};

// The value of "X-Registry-Auth": the credentials as compact JSON in standard base64.
std::string registry_auth_header(const std::string& username, const std::string& password,
                                 const std::string& server_address);

}  // namespace velmora::parts::deploy
