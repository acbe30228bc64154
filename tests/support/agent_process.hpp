#pragma once
// How the end-to-end tests run the built agent: in a test's directory, trusting the test authority, with the
// local Docker defaults and the given log level.

#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::testing {

// `level` is the "LOG_FILTER_LEVEL" value; no value leaves it unset (info).
inline ProcessOptions agent_in(const TempDir& dir, std::optional<std::string> level = std::nullopt) {
  return {dir.path(),
          {{"LOG_FILTER_LEVEL", std::move(level)},
           {"DOCKER_HOST", std::nullopt},
           {"SSL_CERT_FILE", TestCa::shared().trust_file().string()}}};
}

// For runs that reach no TLS peer: in `dir` at the default log level with the local Docker defaults, and the
// trust store the test process has.
inline ProcessOptions default_agent_in(const TempDir& dir) {
  return {dir.path(), {{"LOG_FILTER_LEVEL", std::nullopt}, {"DOCKER_HOST", std::nullopt}}};
}

}  // namespace velmora::testing
