#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <mutex>
#include <condition_variable>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The same run awaited on the run time (with and without a pidfd) and on the calling thread.
enum class Mode { awaited, awaited_without_pidfd, blocking };

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::awaited:
      return "Awaited";
    case Mode::awaited_without_pidfd:
      return "AwaitedWithoutPidfd";
    case Mode::blocking:
      return "Blocking";
  }
  return "Unknown";
}

class ProcessRun : public ::testing::TestWithParam<Mode> {
 protected:
  Result<ProcessOutput, ProcessError> run(std::string program, std::vector<std::string> arguments,
                                          RunOptions options = {}) {
    options.pidfd = GetParam() != Mode::awaited_without_pidfd;
    if (GetParam() == Mode::blocking) return run_process_blocking(std::move(program), std::move(arguments), options);
    return testing::run_on(pool_, run_process(std::move(program), std::move(arguments), options), 30s);
  }

  // One thread, as the agent's own runs have (a context of their own): the awaitable operators inside a run keep
  // their branches on the run's executor, which must not run two of them at once.
  asio::thread_pool pool_{1};
};

INSTANTIATE_TEST_SUITE_P(Modes, ProcessRun,
                         ::testing::Values(Mode::awaited, Mode::awaited_without_pidfd, Mode::blocking), mode_name);

TEST_P(ProcessRun, DescribesHowTheChildEnded) {
  struct Row {
    const char* script;
    std::string described;
    bool success;
  };
  const Row rows[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 1", "exit status: 1", false},
      {"exit 255", "exit status: 255", false},
      {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$; exit 7", "signal: 15 (SIGTERM)", false},
      {"kill -USR1 $$; exit 7", "signal: 10 (SIGUSR1)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto ran = run("sh", {"-c", row.script});
    EXPECT_TRUE(ran) << ran.error().message;
    if (!ran) continue;
    EXPECT_EQ(ran->status.describe(), row.described);
    EXPECT_EQ(ran->status.success(), row.success);
  }
}

TEST(ExitStatus, NamesACoreDumpAndAnUnnamedSignal) {
  // Wait statuses as the kernel builds them: the signal in the low bits, 0x80 for a core dump.
  EXPECT_EQ(ExitStatus(SIGSEGV | 0x80).describe(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(ExitStatus(SIGRTMIN + 2).signal(), SIGRTMIN + 2);
  EXPECT_EQ(ExitStatus(SIGRTMIN + 2).describe(), "signal: " + std::to_string(SIGRTMIN + 2));
  EXPECT_EQ(ExitStatus(3 << 8).code(), 3);
  EXPECT_FALSE(ExitStatus(3 << 8).signal());
}

TEST_P(ProcessRun, PassesArgumentsAsGivenAndKeepsTheTwoStreamsApart) {
  // No shell between: blanks, quotes and dollar signs reach the program unchanged.
  auto ran = run("sh", {"-c", R"(printf '%s|' "$@"; printf 'to stderr\n' >&2)", "sh", "a b", "\"q\"", "$HOME", ""});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, "a b|\"q\"|$HOME||");
  EXPECT_EQ(ran->err, "to stderr\n");
  EXPECT_TRUE(ran->status.success());
}

TEST_P(ProcessRun, ReadsLargeOutputOnBothPipesWithoutDeadlock) {
  // Standard error is written only after all of standard output: a reader that waits for the end of standard
  // output first never sees it, because the child blocks on the full error pipe.
  constexpr std::size_t size = 1 << 20;
  const std::string script = "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' o; head -c " +
                             std::to_string(size) + " /dev/zero | tr '\\0' e >&2; printf 'o'; printf 'e' >&2";
  auto ran = run("sh", {"-c", script});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, std::string(size + 1, 'o'));
  EXPECT_EQ(ran->err, std::string(size + 1, 'e'));
}

TEST_P(ProcessRun, AMissingProgramFailsToStartWithTheSystemsText) {
  auto ran = run("corvane-no-such-program", {"x"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ProcessErrorKind::start);
  EXPECT_EQ(ran.error().error_number, ENOENT);
  EXPECT_EQ(ran.error().message, "No such file or directory (os error 2)");
}

TEST_P(ProcessRun, StandardInputIsEmptyAndDiscardedOutputIsWritable) {
  auto reading = run("cat", {});
  ASSERT_TRUE(reading) << reading.error().message;
  EXPECT_EQ(reading->out, "");
  EXPECT_TRUE(reading->status.success());

  // Writes to a closed descriptor would fail and end the chain early.
  RunOptions quiet;
  quiet.out = Stream::discard;
  quiet.err = Stream::discard;
  auto discarded = run("sh", {"-c", "echo out && echo err >&2 && exit 5"}, quiet);
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_EQ(discarded->status.describe(), "exit status: 5");
  EXPECT_EQ(discarded->out, "");
  EXPECT_EQ(discarded->err, "");
}

// Runs `cat /proc/self/status` from a thread that blocks every signal, as a thread may.
Result<ProcessOutput, ProcessError> status_from_masked_thread(Mode mode) {
  RunOptions options;
  options.pidfd = mode != Mode::awaited_without_pidfd;
  if (mode == Mode::blocking) {
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &all, &old);
    auto ran = run_process_blocking("cat", {"/proc/self/status"}, options);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ran;
  }
  // One thread, so that the mask is put back on the thread that set it.
  asio::thread_pool single(1);
  return testing::run_on(single, [](RunOptions run_options) -> asio::awaitable<Result<ProcessOutput, ProcessError>> {
    sigset_t mask;
    sigfillset(&mask);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    std::vector<std::string> arguments{"/proc/self/status"};
    auto ran = co_await run_process("cat", std::move(arguments), run_options);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    co_return ran;
  }(options));
}

TEST_P(ProcessRun, TheChildGetsDefaultSigpipeAndNoBlockedSignals) {
  // As in the agent, SIGPIPE is ignored.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto ran = status_from_masked_thread(GetParam());
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(ran) << ran.error().message;
  std::istringstream lines(ran->out);
  std::uint64_t blocked = ~0ULL;
  std::uint64_t ignored = ~0ULL;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

// The pid that `script` wrote to `file`, once it is there.
pid_t pid_in(const std::filesystem::path& file) {
  std::string text;
  EXPECT_TRUE(testing::eventually([&] { return !(text = testing::read_file(file)).empty(); }));
  return static_cast<pid_t>(std::stol(text));
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_P(ProcessRun, AChildPastItsTimeLimitIsKilledAndReaped) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  struct Row {
    const char* name;
    std::string script;
  };
  const Row rows[] = {
      {"while writing", "echo $$ > " + pid_file.string() + "; exec sleep 30"},
      // Its output has ended: the time limit now bounds the wait for its end.
      {"after closing its output", "exec >&- 2>&-; echo $$ > " + pid_file.string() + "; exec sleep 30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(pid_file);
    RunOptions limited;
    limited.time_limit = 200ms;
    auto ran = run("sh", {"-c", row.script}, limited);
    EXPECT_FALSE(ran);
    if (ran) continue;
    EXPECT_EQ(ran.error().kind, ProcessErrorKind::timeout);
    EXPECT_EQ(ran.error().message, "timed out after 200 ms");
    EXPECT_TRUE(gone(pid_in(pid_file)));
  }

  RunOptions generous;
  generous.time_limit = 30s;
  auto quick = run("sh", {"-c", "echo done; exit 4"}, generous);
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->out, "done\n");
  EXPECT_EQ(quick->status.describe(), "exit status: 4");
}

TEST(ProcessCancel, ACancelledRunKillsAndReapsItsChild) {
  asio::thread_pool pool(2);
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  async::TaskHandle task(pool.get_executor(), [](std::vector<std::string> arguments) -> asio::awaitable<void> {
    (void)co_await run_process("sh", std::move(arguments));
  }({"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}));
  const pid_t pid = pid_in(pid_file);
  task.cancel();
  (void)testing::run_on(pool, task.join(), 30s);
  EXPECT_TRUE(gone(pid));
}

TEST(BlockingWork, RunsOffTheCallersThreadAndHandsBackItsResult) {
  testing::BlockingWorkPool pool(1);
  const auto caller = testing::run_on(pool, []() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto worker = co_await async::run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair(std::this_thread::get_id(), worker);
  }());
  EXPECT_NE(caller.first, caller.second);
  int calls = 0;
  testing::run_on(pool, [](int& count) -> asio::awaitable<void> {
    co_await async::run_blocking([&count] { ++count; });
  }(calls));
  EXPECT_EQ(calls, 1);
}

TEST(BlockingWork, ABriefCallDoesNotWaitBehindLengthyWork) {
  // Every lengthy-work thread blocks, and more lengthy work queues behind them, until the gate opens.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t blocked = 0;
  const auto lengthy = [&]() -> asio::awaitable<void> {
    co_await async::run_lengthy_blocking([&] {
      std::unique_lock lock(mutex);
      ++blocked;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    });
  };
  testing::BlockingWorkPool pool(2);
  std::vector<std::future<void>> waiting;
  for (std::size_t i = 0; i < async::LENGTHY_BLOCKING_THREADS + 1; ++i) {
    waiting.push_back(asio::co_spawn(pool, lengthy(), asio::use_future));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return blocked == async::LENGTHY_BLOCKING_THREADS; }));
  }
  const auto open_gate = [&] {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  };

  const auto brief_call = []() -> asio::awaitable<int> { co_return co_await async::run_blocking([] { return 7; }); };
  auto brief = asio::co_spawn(pool, brief_call(), asio::use_future);
  const bool done = brief.wait_for(10s) == std::future_status::ready;
  open_gate();
  for (auto& future : waiting) EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done);
  EXPECT_EQ(brief.get(), 7);
}

}  // namespace
}  // namespace velmora::process
