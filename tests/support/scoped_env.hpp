#pragma once
// Environment variables changed for a scope, through platform/environment's lock: tasks of the agent on other
// threads read them while a test sets them.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

// Sets an environment variable while it lives; the old value (or its absence) comes back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// "PATH" at `value` while it lives.
class ScopedSearchPath : public ScopedEnv {
 public:
  explicit ScopedSearchPath(const std::string& value);
};

// `directory` followed by this process's "PATH".
std::string search_path_with_first(const std::filesystem::path& directory);

// "SSL_CERT_FILE" at the test authority of TestCa::shared() while it lives, so TLS doubles on loopback are
// trusted as the cloud is in production.
class TrustTestCa : public ScopedEnv {
 public:
  TrustTestCa();
};

}  // namespace velmora::testing
