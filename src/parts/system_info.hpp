#pragma once
// Facts about the device that the login describes: the `uname` texts and the running kernel's configuration.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace velmora::parts::system_info {

// Where the device's facts are read from (Surroundings::system_files); tests point them at fixture files.
struct SystemPaths {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path ostype = "/proc/sys/kernel/ostype";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path boot_directory = "/boot";
};

struct IoError {
  std::error_code code;  // std::errc::no_such_file_or_directory for a missing kernel configuration
  std::string message;   // the display text
  const std::string& text() const { return message; }
};

struct UnameInfo {
  std::string all;      // `uname -a`, trailing newline kept
  std::string release;  // `uname -r`, trailing newline kept
};

inline constexpr const char* KERNEL_CONFIG_NOT_FOUND = "Kernel config not found";

// Runs `uname -a` and `uname -r` (found through "PATH"); only a failure to start one is an error. The texts of
// the last run are given again while the program the search finds and the kernel's description of the system
// (host name included) stay the same. Blocks.
Result<UnameInfo, IoError> get_uname_info();

// The text of "/boot/config-{release}", the release trimmed of white space; read again only when the file
// changed. Blocks.
Result<std::string, IoError> get_kernel_config(const std::string& release);

// The display text of an operating system error, as the log shows it: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace velmora::parts::system_info
