/*
 * Reads and changes environment variables under one process-wide mutex, so calls made through
 * these functions never overlap.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace velmora::environment {
namespace {
std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::optional<std::string> get(const char* name) {
  std::lock_guard guard(lock());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The text is copied while the lock is held, because a later setenv may invalidate getenv's
  // pointer.
  return std::string(value);
}

void set(const char* name, const std::optional<std::string>& value) {
  std::lock_guard guard(lock());
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace velmora::environment
