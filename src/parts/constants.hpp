#pragma once
// Fixed values of the agent, named once.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log/logger.hpp"

namespace velmora::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.21";
inline constexpr std::string_view AGENT_ARCHITECTURE = "armv7";
inline constexpr std::string_view APP_NAME = "Corvane Agent";
inline constexpr std::string_view APP_DESCRIPTION = "Remote management agent for the Corvane service";

inline constexpr std::string_view CONFIG_FILE = "config/default.yml";

// Program bundles live in PROGRAMS_DIR/<program id>, log positions in PROGRAMS_DIR/log_positions.
inline constexpr std::string_view PROGRAMS_DIR = "/opt/corvane/programs";
inline constexpr std::string_view LOG_POSITIONS_SUBDIR = "log_positions";

// Names another programs directory for the whole process, read once at the first use; for tests that run the
// agent's binary, and read only by builds made with the tests. Unset or empty: PROGRAMS_DIR.
inline constexpr const char* PROGRAMS_DIR_OVERRIDE_VARIABLE = "CORVANE_PROGRAMS_DIR";

// The programs directory a process starts with: PROGRAMS_DIR, or `override_dir` where `variable_read` says the
// build reads it and it names one.
std::filesystem::path initial_programs_dir(const char* override_dir, bool variable_read);

// The programs directory in force: PROGRAMS_DIR unless tests moved it. Thread-safe.
std::filesystem::path programs_dir();
// programs_dir() joined with LOG_POSITIONS_SUBDIR.
std::filesystem::path log_positions_dir();
// log_positions_dir() as text, for the paths of a streamed line's bookkeeping.
std::string log_positions_dir_text();
// Moves the programs directory (and the log positions with it) for the rest of the process; for tests.
void set_programs_dir(std::filesystem::path dir);

// The configuration of the WireGuard interface, which `wg-quick` reads for the interface of the same name.
inline constexpr std::string_view WIREGUARD_CONFIG_FILE = "/etc/wireguard/corvane0.conf";

// The WireGuard configuration file in force: WIREGUARD_CONFIG_FILE unless tests moved it. Thread-safe.
std::filesystem::path wireguard_config_file();
// Moves the WireGuard configuration file for the rest of the process; for tests.
void set_wireguard_config_file(std::filesystem::path file);
// The self-update script, written afresh for each update.
inline constexpr std::string_view SELF_UPDATE_SCRIPT_PATH = "/tmp/corvane_auto_update.sh";

// The self-update script path in force: SELF_UPDATE_SCRIPT_PATH unless tests moved it. Thread-safe.
std::filesystem::path self_update_script_path();
// Moves the self-update script for the rest of the process; for tests.
void set_self_update_script_path(std::filesystem::path path);

// Reads "LOG_FILTER_LEVEL" exactly as written: "trace", "debug", "info", "warn" or "error"; anything else is info.
logging::Level init_log_filter_level();
// The process-wide level, read from the environment at its first use and never again.
logging::Level LOG_FILTER_LEVEL();

// The level that one value of "LOG_FILTER_LEVEL" selects (null: the variable is unset).
logging::Level log_level_from(const char* value);

}  // namespace velmora::parts::constants
