/*
 * Turns the LOG_FILTER_LEVEL environment variable into a logging level, read once per process and
 * then cached; when the variable is unset or unknown, the level is info.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <cstring>

namespace velmora::parts::constants {

logging::Level log_level_from(const char* value) {
  if (value == nullptr) return logging::Level::info;
  struct Entry {
    const char* name;
    logging::Level level;
  };
  // Matched with strcmp, so the value must be spelt exactly as listed: "WARN" or "warning" matches
  // nothing and falls through to info.
  static constexpr Entry table[] = {{"trace", logging::Level::trace},
                                    {"debug", logging::Level::debug},
                                    {"info", logging::Level::info},
                                    {"warn", logging::Level::warn},
                                    {"error", logging::Level::error}};
  for (const auto& entry : table) {
    if (std::strcmp(value, entry.name) == 0) return entry.level;
  }
  return logging::Level::info;
}

logging::Level init_log_filter_level() { return log_level_from(std::getenv("LOG_FILTER_LEVEL")); }

logging::Level LOG_FILTER_LEVEL() {
  // A function-local static is set up once, on the first call, so later changes to the environment
  // are never seen.
  static const logging::Level level = init_log_filter_level();
  return level;
}

}  // namespace velmora::parts::constants
