#pragma once
// The agent's surroundings moved into a test's temporary directory, so that nothing a test runs writes where an
// agent on a device keeps its files.

#include <filesystem>

#include "parts/surroundings.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// The agent's own surroundings with every place it writes below `dir`: the programs directory dir/programs, the
// WireGuard file dir/wireguard/corvane0.conf and the self-update script dir/corvane_auto_update.sh; none of them is
// made. The device's system files, its free space and the agent's own cloud API stay: a test replaces what it
// needs.
parts::Surroundings surroundings_in(const TempDir& dir);

// The device's system files as fixtures below `root`: root/proc/cpuinfo, root/proc/sys/kernel/ostype,
// root/var/lib/dbus/machine-id, root/etc/machine-id and root/boot (none of them made).
parts::system_info::SystemPaths system_files_in(const std::filesystem::path& root);

// A free-space probe that reports `space` for every directory.
parts::FreeSpaceProbe fixed_free_space(parts::deploy::DiskSpace space);

}  // namespace velmora::testing
