#pragma once
// Fixed values of the agent, named once.

#include <string>
#include <string_view>

#include "platform/log/logger.hpp"

namespace velmora::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.21";
inline constexpr std::string_view AGENT_ARCHITECTURE = "armv7";
inline constexpr std::string_view APP_NAME = "Corvane Agent";
inline constexpr std::string_view APP_DESCRIPTION = "Remote management agent for the Corvane service";

inline constexpr std::string_view CONFIG_FILE = "config/default.yml";

// The device's programs directory: program bundles live in PROGRAMS_DIR/<program id>, log positions in
// PROGRAMS_DIR/log_positions. A build made with the tests keeps them elsewhere (parts/surroundings.hpp).
inline constexpr std::string_view PROGRAMS_DIR = "/opt/corvane/programs";
inline constexpr std::string_view LOG_POSITIONS_SUBDIR = "log_positions";

// The configuration of the WireGuard interface, which `wg-quick` reads for the interface of the same name.
inline constexpr std::string_view WIREGUARD_CONFIG_FILE = "/etc/wireguard/corvane0.conf";
// The self-update script, written afresh for each update.
inline constexpr std::string_view SELF_UPDATE_SCRIPT_PATH = "/tmp/corvane_auto_update.sh";

// Reads "LOG_FILTER_LEVEL" exactly as written: "trace", "debug", "info", "warn" or "error"; anything else is info.
logging::Level init_log_filter_level();
// The process-wide level, read from the environment at its first use and never again.
logging::Level LOG_FILTER_LEVEL();

// The level that one value of "LOG_FILTER_LEVEL" selects (null: the variable is unset).
logging::Level log_level_from(const char* value);

}  // namespace velmora::parts::constants
