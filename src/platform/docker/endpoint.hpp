#pragma once
// Where the Docker Engine listens: "DOCKER_HOST" when set, otherwise the local Unix socket.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::docker {

// The Engine's local Unix socket, where it listens unless told otherwise.
inline constexpr std::string_view LOCAL_SOCKET_ADDRESS = "unix:///var/run/docker.sock";

struct Endpoint {
  enum class Kind { unix_socket, tcp };
  Kind kind = Kind::unix_socket;
  std::string socket_path;  // unix_socket
  std::string host;         // tcp
  std::uint16_t port = 0;   // tcp
};

// Reads "unix:///path", "tcp://host:port" or "http://host:port"; anything else is an error with a text.
Result<Endpoint, std::string> parse_endpoint(std::string_view address);

// The endpoint from "DOCKER_HOST", or "unix:///var/run/docker.sock" when it is unset.
Result<Endpoint, std::string> endpoint_from_environment();
// The Engine on this device: the Unix socket that "DOCKER_HOST" names, or "unix:///var/run/docker.sock" when it
// is unset or names any other kind of endpoint.
Result<Endpoint, std::string> local_endpoint_from_environment();

}  // namespace velmora::docker
