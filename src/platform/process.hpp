#pragma once
// Child processes: started by name through "PATH" with their arguments as given (no shell in between), their
// standard output and standard error captured or discarded, their end awaited.
//
// Every child gets standard input from /dev/null, this process's environment and working directory, the default
// disposition of SIGPIPE and an empty signal mask. The agent ignores SIGPIPE, and an ignored signal stays
// ignored across exec, as does the starting thread's signal mask: without the reset a child would not end on a
// closed pipe, nor on a signal that its starting thread happened to block.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::process {

enum class Stream { capture, discard };

struct RunOptions {
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  // A child still running after this long is killed (SIGKILL) and the run fails with ProcessErrorKind::timeout.
  // None: the run waits as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // False: the end is awaited without a pidfd, as on kernels before 5.3, which have none.
  bool pidfd = true;
};

// How a child ended, from its wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}

  bool success() const;               // exited with code 0
  std::optional<int> code() const;    // the exit code, when it exited
  std::optional<int> signal() const;  // the signal that ended it
  bool core_dumped() const;

  // As the system describes it: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;

 private:
  int wait_status_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // the bytes of standard output; empty when discarded
  std::string err;  // the bytes of standard error; empty when discarded
};

enum class ProcessErrorKind {
  start,    // the program could not be started: not found, not executable, out of resources
  io,       // its output could not be read or its end not awaited
  timeout,  // it outlived the time limit and was killed
};

struct ProcessError {
  ProcessErrorKind kind;
  int error_number = 0;  // the errno of a start or io failure; 0 for a timeout
  std::string message;   // the display text: "No such file or directory (os error 2)", "timed out after 200 ms"
  const std::string& text() const { return message; }
};

// Waits without blocking a thread: the output through the run time's reactor, the end through a pidfd (or, on
// kernels without one, by looking again at growing intervals once the output has ended). Cancelling the
// awaiting task kills the child; it is reaped in every case.
boost::asio::awaitable<Result<ProcessOutput, ProcessError>> run_process(std::string program,
                                                                       std::vector<std::string> arguments,
                                                                       RunOptions options = {});

// The same, blocking the calling thread until the child has ended, for callers that may block.
Result<ProcessOutput, ProcessError> run_process_blocking(std::string program, std::vector<std::string> arguments,
                                                         RunOptions options = {});

}  // namespace velmora::process
