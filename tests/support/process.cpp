/*
 * Starts a program with fork and execve in a process group of its own, with standard output and
 * standard error going through pipes that reader threads copy into strings under a mutex,
 * signalling a condition variable as they grow. Waits on standard error scan it line by line as
 * that signal arrives. The exit status is reaped once and cached, and the readers are joined then,
 * so the captured text is complete once wait_for_exit returns a value.
 */
#include "support/process.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace velmora::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
  // With O_CLOEXEC the child's copies of all four pipe ends close at execve; dup2 gives
  // descriptors 1 and 2 without the flag, so only those survive.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // The environment and argument arrays are built before fork, so the child only has to exec. An
  // entry with no value removes the name: {"HOME", none} leaves HOME out.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.environment) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.working_directory.string();
  // Closing the read end before fork keeps it out of the child as well; the -1 left behind stops
  // the reader thread from being started.
  if (options.unread_stderr) ::close(std::exchange(err_pipe[0], -1));

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::setpgid(0, 0);
    // Exit codes 126 and 127 mark a failed chdir or execve, since the parent only sees the status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its write ends, so each reader reaches end of file only once the child
  // and every process that inherited those ends have closed them.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { drain(fd, out_); });
  if (err_pipe[0] >= 0) err_reader_ = std::thread([this, fd = err_pipe[0]] { drain(fd, err_); });
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
    grown_.notify_all();
  }
  ::close(fd);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  int raw = 0;
  // waitpid with WNOHANG is polled every 10 ms; the status is cached because a reaped child cannot
  // be waited for again.
  const bool exited = eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout,
                                 std::chrono::milliseconds(10));
  if (!exited) return std::nullopt;
  // Death by a signal maps to 128 plus its number, so SIGKILL gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

bool ChildProcess::wait_for_lines(const std::function<bool(const std::string&, bool complete)>& visit,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t checked = 0;              // the complete lines before this offset have been visited
  std::size_t seen = std::string::npos;  // the length of standard error at the last look
  for (;;) {
    std::string unchecked;
    {
      // Woken by the reader as standard error grows: a wait that only sleeps costs nothing, also under a sanitizer.
      std::unique_lock lock(mutex_);
      // seen starts at npos, which no size equals, so the first round goes straight on to the text
      // already captured.
      if (!grown_.wait_until(lock, deadline, [&] { return err_.size() != seen; })) return false;
      seen = err_.size();
      unchecked = err_.substr(checked);
    }
    // Complete lines are visited once, as checked moves past them, while the unfinished tail is
    // offered again each round: for "a\nb" it visits "a" complete and "b" unfinished, leaving
    // checked at 2; after growth to "a\nbc\n" it visits "bc" complete.
    std::size_t start = 0;
    for (std::size_t end; (end = unchecked.find('\n', start)) != std::string::npos; start = end + 1) {
      if (visit(unchecked.substr(start, end - start), true)) return true;
    }
    checked += start;
    if (start < unchecked.size() && visit(unchecked.substr(start), false)) return true;
  }
}

bool ChildProcess::wait_for_stderr(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout) {
  return wait_for_lines([&](const std::string& line, bool) { return match(line); }, timeout);
}

bool ChildProcess::wait_for_stderr_containing(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_stderr([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

std::size_t ChildProcess::stderr_count(const std::string& text) const {
  const auto lines = stderr_lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool ChildProcess::wait_for_stderr_count(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  std::size_t complete = 0;  // complete lines that hold the text; an unfinished last line is counted only while read
  return wait_for_lines(
      [&](const std::string& line, bool is_complete) {
        // A line without the text answers from the count so far, so a count of 0 is met by the
        // first line seen.
        if (line.find(text) == std::string::npos) return complete >= count;
        if (is_complete) return ++complete >= count;
        // A matching unfinished line counts only in this look, since it comes back when it grows:
        // with count 2, one complete match plus a matching tail is enough.
        return complete + 1 >= count;
      },
      timeout);
}

void ChildProcess::kill() {
  // The whole group is killed so descendants go too, and the pid itself as well, in case the child
  // has not yet called setpgid.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
  }
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> ChildProcess::stderr_lines() const {
  std::vector<std::string> lines;
  // getline keeps an unfinished last line as a line of its own; empty standard error gives no
  // lines.
  std::istringstream in(stderr_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Finished run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                    const ProcessOptions& options, std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, options);
  const auto status = child.wait_for_exit(timeout);
  if (!status) {
    child.kill();
    throw std::runtime_error(program + " did not end in time");
  }
  return {*status, child.stdout_text(), child.stderr_text()};
}

}  // namespace velmora::testing
