#include "parts/constants.hpp"

#include "build_config.hpp"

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

// A fixed path that tests may move; readers and the mover may run on any thread.
class PathSetting {
 public:
  explicit PathSetting(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path get() const {
    std::lock_guard lock(mutex_);
    return path_;
  }
  // The text alone: copying a path also copies its list of components.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return path_.native();
  }
  void set(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
};

PathSetting& programs_dir_setting() {
  // The end-to-end tests move the programs directory of the whole binary through the environment.
  static PathSetting setting(
      initial_programs_dir(build_config::programs_dir_variable ? std::getenv(PROGRAMS_DIR_OVERRIDE_VARIABLE) : nullptr,
                           build_config::programs_dir_variable));
  return setting;
}

}  // namespace

std::filesystem::path initial_programs_dir(const char* override_dir, bool variable_read) {
  if (variable_read && override_dir != nullptr && *override_dir != '\0') return override_dir;
  return std::filesystem::path(PROGRAMS_DIR);
}

namespace {

PathSetting& wireguard_config_file_setting() {
  static PathSetting setting(WIREGUARD_CONFIG_FILE);
  return setting;
}

PathSetting& self_update_script_setting() {
  static PathSetting setting(SELF_UPDATE_SCRIPT_PATH);
  return setting;
}

}  // namespace

std::filesystem::path programs_dir() { return programs_dir_setting().get(); }

std::filesystem::path log_positions_dir() { return log_positions_dir_text(); }

std::string log_positions_dir_text() {
  // Joined as a path's operator/ joins: no second separator after one that ends the directory.
  std::string text = programs_dir_setting().text();
  if (!text.empty() && !text.ends_with('/')) text += '/';
  text += LOG_POSITIONS_SUBDIR;
  return text;
}

void set_programs_dir(std::filesystem::path dir) { programs_dir_setting().set(std::move(dir)); }

std::filesystem::path wireguard_config_file() { return wireguard_config_file_setting().get(); }

void set_wireguard_config_file(std::filesystem::path file) { wireguard_config_file_setting().set(std::move(file)); }

std::filesystem::path self_update_script_path() { return self_update_script_setting().get(); }

void set_self_update_script_path(std::filesystem::path path) { self_update_script_setting().set(std::move(path)); }

}  // namespace velmora::parts::constants
