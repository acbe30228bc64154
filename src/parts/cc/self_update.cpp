#include "parts/cc/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "build_config.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_control_log_target.hpp"
#include "parts/surroundings.hpp"
#include "platform/fd_io.hpp"
#include "platform/log/logger.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_control {
namespace {

// Filled with the process id and the time in milliseconds since the Unix epoch: each request gets a unit of its own.
constexpr std::string_view UNIT_NAME_FORMAT = "corvane-auto-update-{}-{}";
constexpr std::string_view UNIT_DESCRIPTION_ARGUMENT = "--description=Corvane agent auto update";
// Owner only; `chmod` makes it executable afterwards.
constexpr mode_t SCRIPT_CREATION_MODE = S_IRUSR | S_IWUSR;

// Writes `text` as a new file at `path`; 0 or the errno of the failure.
int write_new_script(const std::filesystem::path& path, std::string_view text) {
  // The name sits in a world-writable directory: whatever has it is removed first (a symbolic link itself, never
  // what it points to), and the file is created exclusively, so that anything reappearing meanwhile refuses it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_io::UniqueFd file(::open(path.c_str(), flags, SCRIPT_CREATION_MODE));
  if (!file) return errno;
  int error = fd_io::write_all(file.get(), text) ? 0 : errno;
  if (file.close() != 0 && error == 0) error = errno;
  // A cut-off script is never left behind to be run by anyone.
  if (error != 0) ::unlink(path.c_str());
  return error;
}

std::string unit_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t milliseconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return fmt::format(UNIT_NAME_FORMAT, ::getpid(), milliseconds);
}

}  // namespace

std::string self_update_script(std::string_view update_server_base) {
  std::string script(self_update_script_template());
  for (auto at = script.find(UPGRADE_CHECK_HOST_PLACEHOLDER); at != std::string::npos;
       at = script.find(UPGRADE_CHECK_HOST_PLACEHOLDER, at + update_server_base.size())) {
    script.replace(at, UPGRADE_CHECK_HOST_PLACEHOLDER.size(), update_server_base);
  }
  return script;
}

void log_command_failure(std::string_view context, const process::ProcessOutput& output) {
  const std::string out = utf8::lossy(output.out);
  const std::string err = utf8::lossy(output.err);
  log_target.error("{}. status={} stdout='{}' stderr='{}'", context, output.status.describe(), utf8::trim(out),
                   utf8::trim(err));
}

void handle_self_update_message() {
  log_target.info("Received self-update request. Writing update script and spawning systemd unit.");
  const auto path = surroundings()->self_update_script;
  if (const int error = write_new_script(path, self_update_script(build_config::update_server_base)); error != 0) {
    log_target.error("Could not write auto-update script to {}: {}", path.string(), os_error_text(error));
    return;
  }

  const auto made_executable = process::run_process_blocking("chmod", {"+x", path.string()});
  if (!made_executable) {
    log_target.error("Failed to run chmod for auto-update script: {}", made_executable.error().text());
    return;
  }
  if (!made_executable->status.success()) {
    log_command_failure("Failed to make auto-update script executable", *made_executable);
    return;
  }

  const std::string unit = unit_name();
  const auto started = process::run_process_blocking(
      "systemd-run", {"--unit=" + unit, "--collect", std::string(UNIT_DESCRIPTION_ARGUMENT), path.string()});
  if (!started) {
    log_target.error("Failed to run systemd-run for auto-update: {}", started.error().text());
  } else if (!started->status.success()) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
  } else {
    log_target.info("Auto-update systemd unit '{}' started successfully.", unit);
  }
}

}  // namespace velmora::parts::cc::program_control
