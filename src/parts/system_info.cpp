#include "parts/system_info.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "parts/surroundings.hpp"
#include "platform/environment.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::system_info {

namespace {

// Runs `program` (looked up in "PATH") with its output captured and waits for it; only a failure to start it
// is an error.
Result<std::string, IoError> run_captured(const std::string& program, const std::vector<std::string>& arguments) {
  auto run = process::run_process_blocking(program, arguments);
  if (!run) return unexpected(IoError{{run.error().error_number, std::system_category()}, run.error().text()});
  return std::move(run->out);
}

// A file as the file system knows it: equal identities mean the same, unchanged content.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  // A file changed this recently may change again within the same tick of the file system's clock, which its
  // identity would not show: what was read from it is not kept.
  bool settled() const {
    constexpr std::int64_t settle_nanoseconds = 1'000'000'000;
    const auto nanoseconds = [](const timespec& time) {
      return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now) - std::max(nanoseconds(modified), nanoseconds(changed)) >= settle_nanoseconds;
  }
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// What decides the texts `uname` prints: the program the "PATH" search finds and the kernel's description of the
// system (the host name included). While both stay the same, a login reuses the texts of the last run instead of
// starting two processes every few seconds.
struct UnameInputs {
  std::string program;
  FileIdentity identity;
  utsname system{};

  friend bool operator==(const UnameInputs& a, const UnameInputs& b) {
    return a.program == b.program && a.identity == b.identity && std::memcmp(&a.system, &b.system, sizeof a.system) == 0;
  }
};

// The executable the search of posix_spawnp would start; no value when none is found, and the run then reports
// why.
std::optional<UnameInputs> current_uname_inputs() {
  UnameInputs inputs;
  if (::uname(&inputs.system) != 0) return std::nullopt;
  const std::string search = environment::get("PATH").value_or("/bin:/usr/bin");
  std::string_view rest = search;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    const std::string candidate = std::string(directory.empty() ? "." : directory) + "/uname";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      inputs.program = candidate;
      inputs.identity = FileIdentity::of(info);
      return inputs;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

template <typename Inputs, typename Value>
class LastResult {
 public:
  std::optional<Value> find(const Inputs& inputs) {
    std::lock_guard lock(mutex_);
    if (!last_ || last_->first != inputs) return std::nullopt;
    return last_->second;
  }
  void keep(Inputs inputs, Value value) {
    std::lock_guard lock(mutex_);
    last_.emplace(std::move(inputs), std::move(value));
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<Inputs, Value>> last_;
};

LastResult<UnameInputs, UnameInfo>& last_uname() {
  static LastResult<UnameInputs, UnameInfo> last;
  return last;
}

struct KernelConfigFile {
  std::string path;
  FileIdentity identity;
  friend bool operator==(const KernelConfigFile&, const KernelConfigFile&) = default;
};

// The configuration file is a few hundred kilobytes, read at every login; it is read again only when it changed.
LastResult<KernelConfigFile, std::string>& last_kernel_config() {
  static LastResult<KernelConfigFile, std::string> last;
  return last;
}

}  // namespace

std::string os_error_text(int error_number) { return velmora::os_error_text(error_number); }

Result<UnameInfo, IoError> get_uname_info() {
  auto inputs = current_uname_inputs();
  if (inputs) {
    if (auto known = last_uname().find(*inputs)) return std::move(*known);
  }
  auto all = run_captured("uname", {"-a"});
  if (!all) return unexpected(all.error());
  auto release = run_captured("uname", {"-r"});
  if (!release) return unexpected(release.error());
  UnameInfo info{utf8::lossy(*all), utf8::lossy(*release)};
  // Only what the runs printed for the inputs seen before them is kept: a change meanwhile is seen next time.
  if (inputs && inputs->identity.settled() && current_uname_inputs() == inputs) {
    last_uname().keep(std::move(*inputs), info);
  }
  return info;
}

Result<std::string, IoError> get_kernel_config(const std::string& release) {
  auto file = surroundings()->system_files.boot_directory / ("config-" + std::string(utf8::trim(release)));
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    return unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory), KERNEL_CONFIG_NOT_FOUND});
  KernelConfigFile seen{file.string(), FileIdentity::of(info)};
  if (auto known = last_kernel_config().find(seen)) return std::move(*known);
  auto read = fd_io::read_file(file.c_str());
  if (!read) return unexpected(IoError{{read.error(), std::system_category()}, os_error_text(read.error())});
  std::string text = std::move(read).value();
  if (!utf8::is_valid(text))
    return unexpected(IoError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  // Kept only when the file did not change while it was read.
  if (struct stat after {};
      seen.identity.settled() && ::stat(file.c_str(), &after) == 0 && FileIdentity::of(after) == seen.identity) {
    last_kernel_config().keep(std::move(seen), text);
  }
  return text;
}

}  // namespace velmora::parts::system_info
