#include "parts/surroundings.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "build_config.hpp"
#include "parts/constants.hpp"

namespace velmora::parts {
namespace {

struct InstalledSurroundings {
  std::mutex mutex;
  std::shared_ptr<const Surroundings> current;
};

InstalledSurroundings& installed_surroundings() {
  static InstalledSurroundings state;
  return state;
}

}  // namespace

std::filesystem::path Surroundings::log_positions_dir() const { return log_positions_dir_text(); }

std::string Surroundings::log_positions_dir_text() const {
  // Joined as a path's operator/ joins: no second separator after one that ends the directory.
  std::string text = programs_dir.native();
  if (!text.empty() && !text.ends_with('/')) text += '/';
  text += constants::LOG_POSITIONS_SUBDIR;
  return text;
}

Surroundings built_in_surroundings() {
  Surroundings out;
  // Empty unless the build names another directory, as a build made with the tests does.
  const std::string_view built = build_config::programs_dir;
  out.programs_dir = built.empty() ? constants::PROGRAMS_DIR : built;
  // A container's bind and the sweeps name the directory, wherever the agent's working directory goes later.
  if (out.programs_dir.is_relative()) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(out.programs_dir, ignored);
    if (!ignored) out.programs_dir = std::move(absolute);
  }
  out.wireguard_config_file = constants::WIREGUARD_CONFIG_FILE;
  out.self_update_script = constants::SELF_UPDATE_SCRIPT_PATH;
  out.free_space = deploy::disk_space;
  return out;
}

std::shared_ptr<const Surroundings> surroundings() {
  auto& state = installed_surroundings();
  std::lock_guard lock(state.mutex);
  if (!state.current) state.current = std::make_shared<const Surroundings>(built_in_surroundings());
  return state.current;
}

Surroundings install(Surroundings replacement) {
  auto next = std::make_shared<const Surroundings>(std::move(replacement));
  std::shared_ptr<const Surroundings> previous;
  {
    auto& state = installed_surroundings();
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.current, std::move(next));
  }
  return previous ? *previous : built_in_surroundings();
}

}  // namespace velmora::parts
