#include "platform/docker/endpoint.hpp"

#include "platform/environment.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace velmora::docker {

Result<Endpoint, std::string> parse_endpoint(std::string_view address) {
  Endpoint endpoint;
  if (address.starts_with("unix://")) {
    endpoint.kind = Endpoint::Kind::unix_socket;
    endpoint.socket_path = std::string(address.substr(7));
    if (endpoint.socket_path.empty() || endpoint.socket_path.front() != '/') {
      return unexpected(fmt::format("Unsupported Docker host address `{}`: a Unix socket needs an absolute path", address));
    }
    return endpoint;
  }
  std::string_view rest;
  if (address.starts_with("tcp://")) {
    rest = address.substr(6);
  } else if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else {
    return unexpected(fmt::format("Unsupported Docker host address `{}`", address));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last colon separates the port, so "[::1]:2375" yields host "[::1]". A leading colon means
  // an empty host and is refused.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return unexpected(fmt::format("Unsupported Docker host address `{}`: it needs a host and a port", address));
  }
  unsigned port = 0;
  const auto digits = rest.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Every digit must be consumed, so an empty port, "2375x", 0 or anything above 65535 is refused.
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return unexpected(fmt::format("Unsupported Docker host address `{}`: invalid port", address));
  }
  endpoint.kind = Endpoint::Kind::tcp;
  endpoint.host = std::string(rest.substr(0, colon));
  endpoint.port = static_cast<std::uint16_t>(port);
  return endpoint;
}

Result<Endpoint, std::string> endpoint_from_environment() {
  const auto value = environment::get("DOCKER_HOST");
  return parse_endpoint(value ? std::string_view(*value) : LOCAL_SOCKET_ADDRESS);
}

Result<Endpoint, std::string> local_endpoint_from_environment() {
  const auto value = environment::get("DOCKER_HOST");
  // A DOCKER_HOST naming a TCP address falls back to the local socket instead of failing.
  return parse_endpoint(value && value->starts_with("unix://") ? std::string_view(*value) : LOCAL_SOCKET_ADDRESS);
}

}  // namespace velmora::docker
