/*
 * Renders an Error in two ways: text for log lines, adding the status only for Kind::status, and
 * debug naming the kind, with the message quoted and escaped by fmt's {:?}.
 */
#include <fmt/format.h>

#include "platform/docker/error.hpp"

namespace velmora::docker {

std::string Error::text() const {
  switch (kind) {
    case Kind::status:
      return fmt::format("Docker responded with status code {}: {}", status, message);
    default:
      return message;
  }
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::connection: return fmt::format("DockerConnectionError {{ message: {:?} }}", message);
    // A timeout's debug form leaves its message out.
    case Kind::timeout: return "RequestTimeoutError";
    case Kind::status:
      return fmt::format("DockerResponseServerError {{ status_code: {}, message: {:?} }}", status, message);
    case Kind::decode: return fmt::format("JsonDataError {{ message: {:?} }}", message);
    case Kind::stream: return fmt::format("DockerStreamError {{ error: {:?} }}", message);
    case Kind::endpoint: return fmt::format("UnsupportedURISchemeError {{ message: {:?} }}", message);
  }
  // Reached only for a Kind value outside the listed enumerators.
  return message;
}

}  // namespace velmora::docker
