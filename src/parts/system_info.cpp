#include "parts/system_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/base64.hpp"

extern char** environ;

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
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(IoError{{errno, std::system_category()}, os_error_text(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return unexpected(IoError{{saved, std::system_category()}, os_error_text(saved)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The agent ignores SIGPIPE, and an ignored signal stays ignored across exec: the command gets the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return unexpected(IoError{{spawned, std::system_category()}, os_error_text(spawned)});
  }
  std::string out;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (i == 0) out.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open_count;
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Unicode white space, as UTF-8, besides the ASCII blanks.
bool strip_white_space_prefix(std::string_view& text, bool from_end) {
  static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                              "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return false;
  char edge = from_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) {
    from_end ? text.remove_suffix(1) : text.remove_prefix(1);
    return true;
  }
  for (auto w : wide) {
    if (from_end ? text.ends_with(w) : text.starts_with(w)) {
      from_end ? text.remove_suffix(w.size()) : text.remove_prefix(w.size());
      return true;
    }
  }
  return false;
}

std::string trim(std::string_view text) {
  while (strip_white_space_prefix(text, false)) {
  }
  while (strip_white_space_prefix(text, true)) {
  }
  return std::string(text);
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

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<UnameInfo, IoError> get_uname_info() {
  auto all = run_captured("uname", {"-a"});
  if (!all) return unexpected(all.error());
  auto release = run_captured("uname", {"-r"});
  if (!release) return unexpected(release.error());
  return UnameInfo{utf8::lossy(*all), utf8::lossy(*release)};
}

Result<std::string, IoError> get_kernel_config(const std::string& release) {
  auto file = paths().boot_directory / ("config-" + trim(release));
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
