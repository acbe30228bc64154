#pragma once
// What the agent's parts find around them: where the agent keeps its files, where it reads the device's facts,
// what it asks of the device, and which cloud API it talks to. The start-up installs the agent's own once; a test
// installs ones over its temporary directory and peers, and puts the previous ones back when it ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "parts/deploy/bundle_bounds.hpp"
#include "parts/system_info.hpp"
#include "platform/result.hpp"

namespace velmora::parts {

namespace api {
class AgentApi;
}

// The space left on the file system that holds a directory, or the OS error. Blocks on the disk.
using FreeSpaceProbe = std::function<Result<deploy::DiskSpace, std::string>(const std::filesystem::path&)>;

struct Surroundings {
  // Program bundles, one directory per program id, and the log positions in its LOG_POSITIONS_SUBDIR.
  std::filesystem::path programs_dir;
  // The configuration of the WireGuard interface, which `wg-quick` reads for the interface of the same name.
  std::filesystem::path wireguard_config_file;
  // The self-update script, written afresh for each update.
  std::filesystem::path self_update_script;
  // The files that describe the device at each login.
  system_info::SystemPaths system_files;
  FreeSpaceProbe free_space;
  // Makes the AgentApi of a use that is handed no factory of its own; empty: the agent's own (config/default.yml
  // and the built-in cloud address).
  std::function<api::AgentApi()> make_api;

  // programs_dir joined with LOG_POSITIONS_SUBDIR.
  std::filesystem::path log_positions_dir() const;
  // log_positions_dir() as text, joined as a path's operator/ joins, for the paths of a streamed line's
  // bookkeeping.
  std::string log_positions_dir_text() const;
};

// The agent's own: the built-in paths (a relative programs directory, as builds made with the tests have, is
// taken below the working directory at the call), the device's own files and free space, the agent's own API.
Surroundings built_in_surroundings();

// The ones in force: the last installed, or built_in_surroundings() before any install. Thread-safe; what it gives
// stays as it is for as long as it is held, whatever is installed meanwhile.
std::shared_ptr<const Surroundings> surroundings();

// Puts `replacement` in force for every part of the process from now on; gives the ones it replaced.
// Thread-safe.
Surroundings install(Surroundings replacement);

// Installs surroundings for its own life and puts the ones before it back at its end.
class ScopedSurroundings {
 public:
  explicit ScopedSurroundings(Surroundings replacement) : previous_(install(std::move(replacement))) {}
  ~ScopedSurroundings() { install(std::move(previous_)); }
  ScopedSurroundings(const ScopedSurroundings&) = delete;
  ScopedSurroundings& operator=(const ScopedSurroundings&) = delete;

 private:
  Surroundings previous_;
};

}  // namespace velmora::parts
