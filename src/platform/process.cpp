#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace velmora::process {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Without a pidfd the child's end is looked for at growing intervals, from the first to the last.
constexpr auto FIRST_EXIT_POLL = std::chrono::milliseconds(1);
constexpr auto LAST_EXIT_POLL = std::chrono::milliseconds(50);
constexpr const char* DEV_NULL = "/dev/null";

struct SignalName {
  int number;
  const char* name;
};
constexpr std::array<SignalName, 31> SIGNAL_NAMES{{
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
}};

const char* signal_name(int number) {
  for (const auto& entry : SIGNAL_NAMES)
    if (entry.number == number) return entry.name;
  return nullptr;
}

ProcessError os_failure(ProcessErrorKind kind, int error) { return ProcessError{kind, error, os_error_text(error)}; }

ProcessError timed_out(std::chrono::milliseconds limit) {
  return ProcessError{ProcessErrorKind::timeout, 0, fmt::format("timed out after {} ms", limit.count())};
}

using Fd = fd_io::UniqueFd;

// A started child until it has been reaped. One dropped unreaped (a failure, a time-out, a cancelled wait) is
// killed and reaped on the spot: after SIGKILL that takes no time worth a thread of its own.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)reap(0);
  }

  // Until it is reaped the child stays a zombie at worst, so its pid cannot name another process.
  Fd& pidfd() { return pidfd_; }

  // The wait status once the child has ended; none while it runs (with WNOHANG).
  Result<std::optional<int>, ProcessError> reap(int flags) {
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, flags);
      if (got == pid_) {
        pid_ = -1;
        return std::optional<int>(status);
      }
      if (got == 0) return std::optional<int>();
      if (errno == EINTR) continue;
      const int error = errno;
      pid_ = -1;  // nothing of ours to wait for any more
      return unexpected(os_failure(ProcessErrorKind::io, error));
    }
  }

 private:
  pid_t pid_;
  Fd pidfd_;
};

struct Started {
  Child child;
  Fd out;  // read ends; closed when not captured
  Fd err;
};

// The file actions and attributes of one spawn, released in every case.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The pipe's read end in `read`; its write end becomes the child's `target` descriptor. Discarded output goes to
// /dev/null. Returns 0 or the errno of the failure.
int route_output(SpawnSetup& setup, Stream mode, int target, Fd& read, Fd& write) {
  if (mode == Stream::discard) return posix_spawn_file_actions_addopen(&setup.actions, target, DEV_NULL, O_WRONLY, 0);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  read.reset(ends[0]);
  write.reset(ends[1]);
  return posix_spawn_file_actions_adddup2(&setup.actions, write.get(), target);
}

Result<Started, ProcessError> start(const std::string& program, const std::vector<std::string>& arguments,
                                    const RunOptions& options) {
  SpawnSetup setup;
  Fd out_read, out_write, err_read, err_write;
  int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, DEV_NULL, O_RDONLY, 0);
  if (error == 0) error = route_output(setup, options.out, STDOUT_FILENO, out_read, out_write);
  if (error == 0) error = route_output(setup, options.err, STDERR_FILENO, err_read, err_write);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &unblocked);
  if (error == 0) error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error != 0) return unexpected(os_failure(ProcessErrorKind::start, error));

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return unexpected(os_failure(ProcessErrorKind::start, error));
  // Only the child writes now: its end of output is ours to see once it closes them.
  out_write.reset();
  err_write.reset();
  Fd pidfd;
  // None on kernels before 5.3; the end is then looked for by waitpid alone.
  // (Through syscall: glibc 2.36 declares pidfd_open without C linkage.)
  if (options.pidfd) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Started{Child(pid, std::move(pidfd)), std::move(out_read), std::move(err_read)};
}

// Reads the pipe to its end; a closed descriptor has nothing to read.
asio::awaitable<boost::system::error_code> drain(asio::posix::stream_descriptor& pipe, std::string& into) {
  if (!pipe.is_open()) co_return boost::system::error_code{};
  for (;;) {
    const std::size_t had = into.size();
    into.resize(had + READ_CHUNK);
    auto [error, got] = co_await pipe.async_read_some(asio::buffer(into.data() + had, READ_CHUNK),
                                                      asio::as_tuple(asio::use_awaitable));
    into.resize(had + got);
    if (error == asio::error::eof) co_return boost::system::error_code{};
    if (error) co_return error;
  }
}

// The work's result, or none when the deadline came first (the work is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(Deadline deadline, asio::awaitable<T> work) {
  if (!deadline) co_return co_await std::move(work);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto outcome = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<int, ProcessError>> wait_for_end(Child& child) {
  const auto executor = co_await asio::this_coro::executor;
  if (child.pidfd()) {
    // A pidfd turns readable once the child has ended.
    asio::posix::stream_descriptor ended(executor, child.pidfd().release());
    auto [error] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (error) co_return unexpected(os_failure(ProcessErrorKind::io, error.value()));
  } else {
    asio::steady_timer timer(executor);
    for (auto pause = FIRST_EXIT_POLL;; pause = std::min(pause * 2, LAST_EXIT_POLL)) {
      auto reaped = child.reap(WNOHANG);
      if (!reaped) co_return unexpected(std::move(reaped).error());
      if (*reaped) co_return **reaped;
      timer.expires_after(pause);
      auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) co_return unexpected(os_failure(ProcessErrorKind::io, error.value()));
    }
  }
  auto reaped = child.reap(0);
  if (!reaped) co_return unexpected(std::move(reaped).error());
  co_return **reaped;
}

asio::awaitable<void> run_into(std::optional<Result<ProcessOutput, ProcessError>>& into, std::string program,
                               std::vector<std::string> arguments, RunOptions options) {
  into.emplace(co_await run_process(std::move(program), std::move(arguments), options));
}

}  // namespace

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(wait_status_) && WCOREDUMP(wait_status_); }

std::string ExitStatus::describe() const {
  if (const auto exit_code = code()) return fmt::format("exit status: {}", *exit_code);
  if (const auto number = signal()) {
    std::string text = fmt::format("signal: {}", *number);
    if (const char* name = signal_name(*number)) text += fmt::format(" ({})", name);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status_, wait_status_);
}

asio::awaitable<Result<ProcessOutput, ProcessError>> run_process(std::string program,
                                                                std::vector<std::string> arguments,
                                                                RunOptions options) {
  auto started = start(program, arguments, options);
  if (!started) co_return unexpected(std::move(started).error());
  const Deadline deadline =
      options.time_limit ? Deadline(Clock::now() + *options.time_limit) : Deadline(std::nullopt);
  Child child = std::move(started->child);
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor);
  asio::posix::stream_descriptor err(executor);
  if (started->out) out.assign(started->out.release());
  if (started->err) err.assign(started->err.release());

  // Both pipes at once: a child that fills one while the other is read would otherwise never end.
  std::string out_text;
  std::string err_text;
  const auto read = co_await within(deadline, drain(out, out_text) && drain(err, err_text));
  if (!read) co_return unexpected(timed_out(*options.time_limit));
  for (const auto& error : {std::get<0>(*read), std::get<1>(*read)})
    if (error) co_return unexpected(os_failure(ProcessErrorKind::io, error.value()));
  out.close();
  err.close();

  auto ended = co_await within(deadline, wait_for_end(child));
  if (!ended) co_return unexpected(timed_out(*options.time_limit));
  if (!*ended) co_return unexpected(std::move(*ended).error());
  co_return ProcessOutput{ExitStatus(**ended), std::move(out_text), std::move(err_text)};
}

Result<ProcessOutput, ProcessError> run_process_blocking(std::string program, std::vector<std::string> arguments,
                                                         RunOptions options) {
  // A context of its own on the calling thread: the run's reactor waits there and nowhere else.
  asio::io_context context(1);
  std::optional<Result<ProcessOutput, ProcessError>> result;
  asio::co_spawn(context, run_into(result, std::move(program), std::move(arguments), options),
                 [](const std::exception_ptr& failure) {
                   if (failure) std::rethrow_exception(failure);
                 });
  context.run();
  return std::move(*result);
}

}  // namespace velmora::process
