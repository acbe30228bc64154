#include "parts/constants.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace velmora::parts::constants {

logging::Level log_level_from(const char* value) {
  if (value == nullptr) return logging::Level::info;
  struct Entry {
    const char* name;
    logging::Level level;
  };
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
  static const logging::Level level = init_log_filter_level();
  return level;
}

namespace {
std::mutex programs_dir_mutex;
std::filesystem::path& programs_dir_slot() {
  static std::filesystem::path dir = [] {
    const char* override_dir = std::getenv(PROGRAMS_DIR_OVERRIDE_VARIABLE);
    return std::filesystem::path(override_dir != nullptr && *override_dir != '\0' ? std::string(override_dir)
                                                                                  : std::string(PROGRAMS_DIR));
  }();
  return dir;
}
}  // namespace

std::filesystem::path programs_dir() {
  std::lock_guard lock(programs_dir_mutex);
  return programs_dir_slot();
}

std::filesystem::path log_positions_dir() { return programs_dir() / LOG_POSITIONS_SUBDIR; }

void set_programs_dir(std::filesystem::path dir) {
  std::lock_guard lock(programs_dir_mutex);
  programs_dir_slot() = std::move(dir);
}

}  // namespace velmora::parts::constants
