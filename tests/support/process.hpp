#pragma once
// A child process with its standard output and standard error captured, for tests that run the agent.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct ProcessOptions {
  std::filesystem::path working_directory;
  // Set (or, with no value, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  // Standard error is a pipe that nobody reads: its read end is closed before the child starts, so every
  // write to it fails (EPIPE, and SIGPIPE unless the child ignores it). Nothing of it is captured.
  bool unread_stderr = false;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status, or no value if the child still runs after `timeout` (it is left running).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Waits until standard error holds a line for which `match` is true; false after `timeout`.
  bool wait_for_stderr(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout);
  bool wait_for_stderr_containing(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until standard error holds at least `count` lines containing `text`.
  bool wait_for_stderr_count(const std::string& text, std::size_t count, std::chrono::milliseconds timeout);
  std::size_t stderr_count(const std::string& text) const;
  void kill();
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<std::string> stderr_lines() const;

 private:
  void drain(int fd, std::string& into);
  // Hands every line of standard error to `visit` as it arrives (a complete line once, the unfinished last line
  // again each time it grows) until `visit` returns true; false after `timeout`.
  bool wait_for_lines(const std::function<bool(const std::string&, bool complete)>& visit,
                      std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs to the end and returns the exit status; fails the test if it takes longer than `timeout`.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                    const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmora::testing
