// Log streaming as the program-logs supervisor runs it: stopped with every tail, taken up again after a channel
// that failed mid-batch has been replaced, without losing a line, and following every run of a program's
// container, however the container comes to run again.

#include <set>
#include <thread>

#include "log_streaming_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::parts::cc::program_logs::test {
namespace {

using cc_global::ConnectionMode;

class SupervisedStreaming : public LogStreamingTest {
 protected:
  void start_supervisor() {
    tasks_.emplace_back(pool_.get_executor(),
                        cc_handler::send_program_logs(manager(timings_), mode_, flag_,
                                                      [this](channel_manager::SharedChannelManager handle,
                                                             async::WatchReceiver<bool> stop) {
                                                        return run_program_logs(cloud(), std::move(handle),
                                                                                std::move(stop));
                                                      }));
  }
  // The channel manager's own loops: keep-alive, refresh (which clears the flag for each channel it opens) and
  // inbound processing.
  void start_channel_loops() {
    manager(timings_);
    call_manager(&channel_manager::ChannelManager::initialize);
  }
  int connection_to(const std::string& id, int after = 0) {
    const auto state = broker_.wait_for([&](const testing::BrokerState& s) {
      return std::any_of(s.begin(), s.end(), [&](const auto& c) { return c.target == path_for(id) && c.id > after; });
    });
    if (!state) return 0;
    for (const auto& c : *state)
      if (c.target == path_for(id) && c.id > after) return c.id;
    return 0;
  }
  // Lines the Engine holds for the container so far.
  std::size_t lines_logged(const std::string& id) {
    return testing::run_on(pool_, [](const docker::Client* docker, std::string name) -> asio::awaitable<std::size_t> {
      docker::Query query{{"stdout", "true"}, {"stderr", "true"}};
      auto stream = co_await docker->logs(std::move(name), std::move(query));
      std::size_t count = 0;
      if (!stream) co_return count;
      for (;;) {
        auto item = co_await stream->next();
        if (!item || !*item) co_return count;
        ++count;
      }
    }(&docker_, id));
  }

  // Waits until every one of `bodies` has reached the broker for the program.
  void wait_for_bodies(const std::string& id, const std::vector<std::string>& bodies, std::chrono::seconds timeout) {
    std::set<std::string> seen;
    const bool arrived = testing::eventually(
        [&] {
          for (const auto& line : lines_received(id)) seen.insert(line.body);
          return std::all_of(bodies.begin(), bodies.end(), [&](const auto& body) { return seen.contains(body); });
        },
        timeout, 100ms);
    std::string missing;
    for (const auto& body : bodies)
      if (!seen.contains(body)) missing += body;
    EXPECT_TRUE(arrived) << "not delivered for " << id << ":\n" << missing;
  }
  // A program command as the command link hands it over, with the program id as its data.
  static CommandData program_command(const std::string& type, const std::string& id) {
    const nlohmann::json payload = {{"type", type}, {"data", {{"programId", id}}}};
    return CommandData{payload.at("data"), payload.dump()};
  }
  void wait_for_status(const std::string& id, const std::string& status) {
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::run_on(pool_, testing::container_status(docker_, id)) == status; }, 30s, 100ms))
        << id << " never became " << status;
  }

  channel_manager::ChannelTimings timings_;
  cc_global::SharedConnectionMode mode_{pool_.get_executor(), ConnectionMode::Online};
};

// A script whose runs count themselves in the container's own file system: each run logs "run <n> first" and
// "run <n> second", then sleeps until it is stopped.
constexpr const char* COUNTED_RUNS_SCRIPT =
    R"(n=$(cat /tmp/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/runs; )"
    R"(echo "run $n first"; echo "run $n second"; trap "exit 0" TERM; sleep 3600 & wait)";

std::vector<std::string> run_bodies(int run) {
  return {fmt::format("run {} first\n", run), fmt::format("run {} second\n", run)};
}

TEST_F(SupervisedStreaming, AContainerThatTheEngineRestartsIsFollowedInItsSecondRun) {
  const auto id = program("restarted");
  // The first run ends with a failure a few seconds in, while its log is followed; the Engine's restart policy
  // brings the container back, and the second run keeps running.
  const std::string script =
      R"(if [ -e /tmp/ran ]; then echo "second run"; exec sleep 3600; fi; )"
      R"(echo > /tmp/ran; echo "first run"; sleep 5; exit 3)";
  const nlohmann::json body = {{"Image", testing::docker_test_env().local_image},
                               {"Cmd", {"sh", "-c", script}},
                               {"HostConfig", {{"NetworkMode", "host"}, {"RestartPolicy", {{"Name", "always"}}}}}};
  ASSERT_TRUE(testing::run_on(pool_, docker_.request("POST", "/containers/create", {{"name", id}}, body.dump())));
  ASSERT_TRUE(testing::run_on(pool_, docker_.request("POST", "/containers/" + id + "/start")));
  device_programs({id});
  grant_channels({id});
  open_channels();

  testing::CapturedStderr captured;
  start_supervisor();
  wait_for_bodies(id, {"first run\n"}, 30s);
  wait_for_bodies(id, {"second run\n"}, 60s);
  EXPECT_EQ(count_containing(captured.lines(), "Starting fetching and sending program logs"), 1U)
      << "followed by the same task, without a command";
}

TEST_F(SupervisedStreaming, EachStartCommandAfterAStopHasItsNewRunDelivered) {
  const auto id = program("commanded");
  run_container(id, COUNTED_RUNS_SCRIPT);
  device_programs({id});
  grant_channels({id});
  open_channels();
  start_supervisor();
  wait_for_bodies(id, run_bodies(1), 30s);

  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    testing::run_on(pool_, program_control::handle_stop_program_message(
                               program_command("request:stop-program", id), flag_));
    wait_for_status(id, "exited");
    testing::run_on(pool_, program_control::handle_start_program_message(
                               program_command("request:start-program", id), flag_));
    wait_for_bodies(id, run_bodies(run), 40s);
  }
}

TEST_F(SupervisedStreaming, AContainerThatStartsAfterTheStreamingBeganIsFollowed) {
  const auto id = program("late");
  run_container(id, COUNTED_RUNS_SCRIPT, false);
  device_programs({id});
  grant_channels({id});
  open_channels();
  start_supervisor();
  // The task has the programs, so its tail has found the container not running.
  ASSERT_TRUE(testing::eventually([&] { return programs_fetches() >= 1; }));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(testing::run_on(pool_, docker_.request("POST", "/containers/" + id + "/start")));
  wait_for_bodies(id, run_bodies(1), 30s);
}

TEST_F(SupervisedStreaming, AProgramsFetchThatFailedOnceIsFollowedByATaskThatFollowsThePrograms) {
  const auto id = program("refetched");
  run_container(id, counting_script(3));
  device_programs({id}, 1);
  grant_channels({id});
  open_channels();
  testing::CapturedStderr captured;
  start_supervisor();
  wait_for_bodies(id, {"line 0\n", "line 1\n", "line 2\n"}, 30s);
  const auto lines = captured.lines();
  const auto failed = find_line(lines, "ERROR: Could not get remote state, so didn't start program logging.");
  ASSERT_LT(failed, lines.size());
  EXPECT_LT(failed, find_line(lines, "Sent for batching: line 0"));
  EXPECT_EQ(programs_fetches(), 2U);
}

TEST_F(SupervisedStreaming, TheStopSignalEndsEveryTailBeforeTheSupervisorsStopEnds) {
  std::vector<std::string> ids;
  for (const char* suffix : {"one", "two", "three"}) {
    ids.push_back(program(suffix));
    run_container(ids.back(), counting_script(1, "0.1"));
  }
  device_programs(ids);
  grant_channels(ids);
  open_channels();
  testing::CapturedStderr captured;
  start_supervisor();
  for (const auto& id : ids) wait_for_lines(id, 5);

  testing::run_on(pool_, mode_.set(ConnectionMode::Autonomous));
  ASSERT_TRUE(testing::eventually(
      [&] { return captured.text_so_far().find("Program logs task stopped gracefully.") != std::string::npos; }));
  std::vector<std::size_t> received;
  std::vector<std::size_t> logged;
  for (const auto& id : ids) {
    received.push_back(lines_received(id).size());
    logged.push_back(lines_logged(id));
  }
  // The containers go on logging; a tail left behind would send on.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    ASSERT_TRUE(testing::eventually([&] { return lines_logged(ids[k]) >= logged[k] + 15; }, 20s, 100ms));
  }
  const auto lines = captured.lines();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(ids[k]);
    EXPECT_EQ(lines_received(ids[k]).size(), received[k]);
  }

  const auto signal = find_line(lines, "DEBUG: Sent shutdown signal to program logs task.");
  const auto task_end = find_line(lines, "INFO: Stopped fetching and sending program logs.");
  const auto supervisor_end = find_line(lines, "DEBUG: Program logs task stopped gracefully.");
  ASSERT_LT(supervisor_end, lines.size());
  EXPECT_LT(signal, supervisor_end);
  EXPECT_LT(task_end, supervisor_end);
  std::size_t cancelled = 0;
  for (std::size_t k = 0; k < task_end; ++k)
    if (lines[k].find("DEBUG: Cancellation signal received for program logs.") != std::string::npos) ++cancelled;
  EXPECT_EQ(cancelled, ids.size()) << "every tail ended before the task did";
  EXPECT_EQ(find_line(lines, "Sent for batching: ", task_end), lines.size()) << "nothing queued after the stop";
  EXPECT_EQ(count_containing(lines, "Starting fetching and sending program logs"), 1U) << "nothing started while "
                                                                                          "autonomous";
}

TEST_F(SupervisedStreaming, ABatchThatFailedIsSentAgainWhenTheChannelIsBack) {
  // The broker drops the link in the middle of the second batch, which the socket buffers take in whole: the
  // third batch is the first whose write fails. The keep-alive notices the dropped channel only later, and the old
  // tail meanwhile queues further lines.
  timings_.keep_alive_pause = 10s;
  timings_.refresh_period = 200ms;
  timings_.late_channel_pause = 100ms;
  timings_.open_timeout = 2s;
  const auto id = program("flaky");
  run_container(id, counting_script(200, "0.05"));
  device_programs({id});
  grant_channels({id});
  start_channel_loops();
  const int first_connection = connection_to(id);
  ASSERT_NE(first_connection, 0);
  broker_.abort_after(first_connection, 150);

  testing::CapturedStderr captured;
  start_supervisor();
  const std::string failure = "DEBUG: Failed to send batch logs for program_id: " + id + ", Error: CannotSendMsgErr(";
  ASSERT_TRUE(testing::eventually([&] { return captured.text_so_far().find(failure) != std::string::npos; }, 30s))
      << captured.text_so_far();
  const auto held = positions(id);
  ASSERT_NE(held, "");

  // The replacement channel restarts log streaming; until the new tail takes the log up, the position has not
  // moved, though the old tail queued further lines after the failure.
  const std::string backtracking = "DEBUG: Backtracking logs for program_id: " + id;
  ASSERT_TRUE(testing::eventually(
      [&] { return captured.text_so_far().find(backtracking) != std::string::npos; }, 30s));
  EXPECT_EQ(positions(id), held);
  const int second_connection = connection_to(id, first_connection);
  ASSERT_NE(second_connection, 0);

  // Every line arrives. The new tail sends again what the old one could not deliver; a batch the old tail had
  // under way when it was stopped may still reach the new channel, so lines need not arrive in order.
  const auto before = lines_received(id);
  constexpr int expected_lines = 220;
  std::set<std::string> seen;
  const bool all_arrived = testing::eventually(
      [&] {
        for (const auto& line : lines_received(id)) seen.insert(line.body);
        for (int k = 0; k < expected_lines; ++k)
          if (!seen.contains(fmt::format("line {}\n", k))) return false;
        return true;
      },
      60s, 200ms);
  EXPECT_TRUE(all_arrived) << seen.size() << " distinct lines arrived";
  const auto lines = captured.lines();
  const auto failed_at = find_line(lines, failure);
  const auto old_tail_end = find_line(lines, "DEBUG: Cancellation signal received for program logs.", failed_at);
  EXPECT_LT(find_line(lines, "Sent for batching: ", failed_at), old_tail_end) << "the old tail went on queueing";
  std::size_t queued_by_old_tail = 0;
  for (std::size_t k = 0; k < old_tail_end; ++k)
    if (lines[k].find("Sent for batching: ") != std::string::npos) ++queued_by_old_tail;
  EXPECT_GT(queued_by_old_tail, before.size()) << "lines were lost with the first channel";
  EXPECT_GE(count_containing(lines, "Program logs task stopped gracefully and will be restarted."), 1U);
  if (HasFailure())
    for (const auto& line : lines) std::cerr << line << '\n';
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs::test
