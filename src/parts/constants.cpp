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

// A fixed path that tests may move; read and moved from any thread.
class MovablePath {
 public:
  explicit MovablePath(std::string_view fixed) : path_(std::string(fixed)) {}
  std::filesystem::path get() const {
    std::lock_guard lock(mutex_);
    return path_;
  }
  void set(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
};

MovablePath& programs_dir_setting() {
  static MovablePath dir{PROGRAMS_DIR};
  return dir;
}

MovablePath& self_update_script_setting() {
  static MovablePath script{SELF_UPDATE_SCRIPT_PATH};
  return script;
}

}  // namespace

std::filesystem::path programs_dir() { return programs_dir_setting().get(); }

std::filesystem::path log_positions_dir() { return programs_dir() / LOG_POSITIONS_SUBDIR; }

void set_programs_dir(std::filesystem::path dir) { programs_dir_setting().set(std::move(dir)); }

std::filesystem::path self_update_script_path() { return self_update_script_setting().get(); }

void set_self_update_script_path(std::filesystem::path path) { self_update_script_setting().set(std::move(path)); }

}  // namespace velmora::parts::constants
