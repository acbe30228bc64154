// Log streaming as the program-logs supervisor runs it: stopped with every tail, and taken up again after a
// channel that failed mid-batch has been replaced, without losing a line.

#include <set>

#include "log_streaming_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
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

  channel_manager::ChannelTimings timings_;
  cc_global::SharedConnectionMode mode_{pool_.get_executor(), ConnectionMode::Online};
};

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
