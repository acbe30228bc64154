/*
 * Builds test copies of the agent's settings: the built-in surroundings with their write locations
 * moved below a temporary directory, system file paths below a fixture root, and a free-space
 * probe that ignores its path.
 */
#include "support/surroundings_in.hpp"

namespace velmora::testing {

parts::Surroundings surroundings_in(const TempDir& dir) {
  auto out = parts::built_in_surroundings();
  out.programs_dir = dir.path() / "programs";
  out.wireguard_config_file = dir.path() / "wireguard" / "corvane0.conf";
  out.self_update_script = dir.path() / "corvane_auto_update.sh";
  return out;
}

parts::system_info::SystemPaths system_files_in(const std::filesystem::path& root) {
  parts::system_info::SystemPaths out;
  out.cpuinfo = root / "proc/cpuinfo";
  out.ostype = root / "proc/sys/kernel/ostype";
  out.dbus_machine_id = root / "var/lib/dbus/machine-id";
  out.etc_machine_id = root / "etc/machine-id";
  out.boot_directory = root / "boot";
  return out;
}

parts::FreeSpaceProbe fixed_free_space(parts::deploy::DiskSpace space) {
  // The lambda keeps its own copy of `space` and always succeeds, whatever path it is given.
  return [space](const std::filesystem::path&) -> Result<parts::deploy::DiskSpace, std::string> { return space; };
}

}  // namespace velmora::testing
