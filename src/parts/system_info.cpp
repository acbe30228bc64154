#include "parts/system_info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/base64.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace velmora::parts::system_info {

namespace {

std::mutex paths_mutex;
SystemPaths& current_paths() {
  static SystemPaths p;
  return p;
}

// Runs `program` (looked up in "PATH") with its output captured and waits for it; only a failure to start it
// is an error.
Result<std::string, IoError> run_captured(const std::string& program, const std::vector<std::string>& arguments) {
  auto run = process::run_process_blocking(program, arguments);
  if (!run) return unexpected(IoError{{run.error().error_number, std::system_category()}, run.error().message});
  return std::move(run->out);
}

}  // namespace

SystemPaths paths() {
  std::lock_guard lock(paths_mutex);
  return current_paths();
}

void set_paths(SystemPaths replacement) {
  std::lock_guard lock(paths_mutex);
  current_paths() = std::move(replacement);
}

std::string os_error_text(int error_number) { return velmora::os_error_text(error_number); }

Result<UnameInfo, IoError> get_uname_info() {
  auto all = run_captured("uname", {"-a"});
  if (!all) return unexpected(all.error());
  auto release = run_captured("uname", {"-r"});
  if (!release) return unexpected(release.error());
  return UnameInfo{utf8::lossy(*all), utf8::lossy(*release)};
}

Result<std::string, IoError> get_kernel_config(const std::string& release) {
  auto file = paths().boot_directory / ("config-" + std::string(utf8::trim(release)));
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    return unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory), KERNEL_CONFIG_NOT_FOUND});
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected(IoError{{errno, std::system_category()}, os_error_text(errno)});
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(IoError{{EIO, std::system_category()}, os_error_text(EIO)});
  if (utf8::check(text))
    return unexpected(IoError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  return text;
}

}  // namespace velmora::parts::system_info
