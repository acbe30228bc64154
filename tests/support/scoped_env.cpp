/*
 * Each ScopedEnv reads the variable's current value before setting the new one and writes the
 * saved value back on destruction; name_ is declared before saved_, so it already exists when the
 * initializer reads it.
 */
#include "support/scoped_env.hpp"

#include <utility>

#include "platform/environment.hpp"
#include "support/test_ca.hpp"

namespace velmora::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment::get(name_.c_str())) {
  environment::set(name_.c_str(), value);
}

ScopedEnv::~ScopedEnv() {
  environment::set(name_.c_str(), saved_);
}

ScopedSearchPath::ScopedSearchPath(const std::string& value) : ScopedEnv("PATH", value) {}

std::string search_path_with_first(const std::filesystem::path& directory) {
  const auto path = environment::get("PATH");
  // An unset or empty PATH gives the directory alone; otherwise "/opt/x" and "/usr/bin" give
  // "/opt/x:/usr/bin".
  return directory.string() + (path && !path->empty() ? ":" + *path : "");
}

TrustTestCa::TrustTestCa() : ScopedEnv("SSL_CERT_FILE", TestCa::shared().trust_file().string()) {}

}  // namespace velmora::testing
