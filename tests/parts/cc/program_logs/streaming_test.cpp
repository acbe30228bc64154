// Log streaming against the real Docker Engine: which containers are followed, how their lines are batched onto
// the channels, and where a restart takes a log up again.

#include <chrono>
#include <iostream>

#include "log_streaming_fixture.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::parts::cc::program_logs::test {
namespace {

// The sizes in "Sent {} logs for batching." lines.
std::vector<std::size_t> batch_sizes(const std::vector<std::string>& lines) {
  // stoul stops at the space after the number, so "Sent 100 logs for batching." gives 100.
  const std::string prefix = "Sent ";
  std::vector<std::size_t> sizes;
  for (const auto& line : lines) {
    const auto message = testing::log_message(line);
    if (message.starts_with(prefix) && message.ends_with(" logs for batching.")) {
      sizes.push_back(std::stoul(message.substr(prefix.size())));
    }
  }
  return sizes;
}

// The bodies must be exactly "line first" through "line first+count-1" in order, each ending in
// the newline that echo adds, and each line's created_at must not go back from the line before.
void expect_counted_lines(const std::vector<LogLine>& lines, int first, int count) {
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(lines[k].body, fmt::format("line {}\n", first + k));
    EXPECT_TRUE(lines[k].created_at);
    if (!lines[k].created_at) continue;
    // A line without its time has been reported already; the next one has nothing to be compared with.
    if (k > 0 && lines[k - 1].created_at) {
      EXPECT_GE(*lines[k].created_at, *lines[k - 1].created_at);
    }
  }
}

// Five containers cover each case: busy and quiet run and are listed, stopped is listed but never
// started, none is listed without a container, and other runs and has a channel but is not one of
// the device's programs. Only busy and quiet may reach the broker.
TEST_F(LogStreamingTest, FollowsEachProgramsRunningContainerOntoItsChannelInBatchesOfAtMostAHundred) {
  const auto busy = program("busy");
  const auto quiet = program("quiet");
  const auto stopped = program("stopped");
  const auto no_container = program("none");
  const auto not_a_program = program("other");
  run_container(busy, counting_script(250));
  run_container(quiet, counting_script(3));
  run_container(stopped, counting_script(3), false);
  run_container(not_a_program, counting_script(3));
  device_programs({busy, quiet, stopped, no_container});
  grant_channels({busy, quiet, stopped, no_container, not_a_program});
  open_channels();

  testing::CapturedStderr captured;
  start_streaming();
  const auto busy_lines = wait_for_lines(busy, 250);
  const auto quiet_lines = wait_for_lines(quiet, 3);
  stop_streaming();
  const auto lines = captured.lines();

  expect_counted_lines(busy_lines, 0, 250);
  expect_counted_lines(quiet_lines, 0, 3);
  EXPECT_TRUE(lines_received(stopped).empty());
  EXPECT_TRUE(lines_received(not_a_program).empty());
  EXPECT_EQ(lines_received(busy).size(), 250U) << "nothing twice";

  const auto sizes = batch_sizes(lines);
  std::size_t total = 0;
  for (const auto size : sizes) {
    EXPECT_LE(size, 100U);
    total += size;
  }
  // 253 is busy's 250 lines plus quiet's 3. Every line also gets its own debug line, so both
  // counts must match.
  EXPECT_EQ(total, 253U);
  EXPECT_GE(sizes.size(), 4U);
  EXPECT_EQ(count_containing(lines, "DEBUG: Sent for batching: "), 253U);
  EXPECT_EQ(count_containing(lines, "Backtracking logs"), 0U) << "no stored position, no backtracking";

  // The position follows the last line queued; a program that was not followed has none.
  EXPECT_EQ(positions(busy), positions_text(busy, std::to_string(position_for_nanos(*busy_lines.back().created_at)),
                                            false));
  EXPECT_EQ(positions(stopped), "");
  EXPECT_EQ(positions(no_container), "");

  EXPECT_EQ(count_containing(lines, "INFO: Starting fetching and sending program logs for any active program channels."),
            1U);
  EXPECT_EQ(count_containing(lines, "DEBUG: Cancellation signal received for program logs."), 3U)
      << "a tail for each program with a container, the stopped one waiting for it to run";
  // find_line returns lines.size() when the text is absent, so the shutdown line and the first
  // cancellation line must both appear before the final stopped line.
  const auto shutdown = find_line(lines, "DEBUG: Shutdown signal received for program logs, exiting.");
  const auto stopped_line = find_line(lines, "INFO: Stopped fetching and sending program logs.");
  ASSERT_LT(stopped_line, lines.size());
  EXPECT_LT(shutdown, stopped_line);
  EXPECT_LT(find_line(lines, "Cancellation signal received"), stopped_line);
}

TEST_F(LogStreamingTest, ARestartSendsOnlyTheLinesAfterTheStoredPosition) {
  const auto counted = program("counted");
  const auto garbled = program("garbled");
  run_container(counted, counting_script(20));
  run_container(garbled, counting_script(5));
  device_programs({counted, garbled});
  grant_channels({counted, garbled});
  open_channels();

  start_streaming();
  const auto first = wait_for_lines(counted, 20);
  wait_for_lines(garbled, 5);
  stop_streaming();
  ASSERT_EQ(first.size(), 20U);

  // A position inside the log: the lines up to it are skipped, the later ones sent again.
  const std::int64_t position = (*first[12].created_at + 999) / 1000;  // at or after line 12, in microseconds
  write_positions(counted, positions_text(counted, std::to_string(position), false));
  // The garbled program has a position that is no number; its 5 lines are expected again in full,
  // 10 in all.
  write_positions(garbled, positions_text(garbled, "soon", false));
  std::vector<std::string> expected;
  for (const auto& line : first)
    if (*line.created_at > position * 1000) expected.push_back(line.body);
  ASSERT_FALSE(expected.empty());

  testing::CapturedStderr captured;
  start_streaming();
  // The broker keeps the first run's frames, so the wait is for the first 20 plus the lines
  // resent. The resent bodies are those from index first.size() on.
  const auto again = wait_for_lines(counted, first.size() + expected.size());
  const auto garbled_again = wait_for_lines(garbled, 10);
  stop_streaming();
  const auto lines = captured.lines();

  std::vector<std::string> resent;
  for (auto k = first.size(); k < again.size(); ++k) resent.push_back(again[k].body);
  EXPECT_EQ(resent, expected);
  EXPECT_EQ(garbled_again.size(), 10U) << "a position that is no number counts as the epoch: all of it again";
  // This debug line gives the position in whole seconds: the stored microseconds divided by
  // 1,000,000.
  EXPECT_EQ(count_containing(lines, fmt::format("DEBUG: Backtracking logs for program_id: {} with the position "
                                                "timestamp: {}",
                                                counted, position / 1'000'000)),
            1U);
  EXPECT_EQ(count_containing(
                lines, fmt::format("DEBUG: Backtracking logs for program_id: {} with the position timestamp: 0", garbled)),
            1U);
  // The position moved on with the lines sent again.
  EXPECT_EQ(positions(counted),
            positions_text(counted, std::to_string(position_for_nanos(*again.back().created_at)), false));
}

TEST_F(LogStreamingTest, AFrozenProgramKeepsSendingWithoutMovingItsPosition) {
  const auto frozen = program("frozen");
  // Thirty lines at once, then one every 0.05 s, so the log keeps growing while the position is
  // held and after it is released.
  run_container(frozen, counting_script(30, "0.05"));
  device_programs({frozen});
  grant_channels({frozen});
  open_channels();
  const std::string held = R"({"last_position":{},"refresh_tailing":true})";
  write_positions(frozen, held);

  start_streaming();
  wait_for_lines(frozen, 40);
  EXPECT_EQ(positions(frozen), held) << "lines sent, position not moved";

  // Released (the cloud answered on the channel), the position follows the next lines again.
  ASSERT_TRUE(testing::run_on(pool_, modify_log_positions(frozen, [](LogPositions& p) { p.refresh_tailing = false; })));
  // This is counted after the release, so the 20 further lines waited for are queued after it and
  // have to move the position.
  const auto released = lines_received(frozen).size();
  const auto lines = wait_for_lines(frozen, released + 20);
  // Every line received was queued before the position was read here.
  const auto stored = LogPositions::from_json(positions(frozen)).value().get_timestamp(frozen);
  stop_streaming();
  ASSERT_TRUE(stored);
  // GE because lines queued after the wait but before the read can push the stored position past
  // the last line received; it must never be behind that line.
  EXPECT_GE(std::stoll(*stored), position_for_nanos(*lines.back().created_at));
}

// Throughput check: the container starts only once its channel is open, and 240 s are allowed. The
// elapsed time is printed, not asserted; only completeness, order and batch sizes are checked.
TEST_F(LogStreamingTest, AProgramThatLogsTenThousandLinesQuicklyLosesNone) {
  constexpr int total = 10'000;
  const auto chatty = program("chatty");
  device_programs({chatty});
  grant_channels({chatty});
  open_channels();
  run_container(chatty, counting_script(total));

  testing::CapturedStderr captured;
  const auto began = std::chrono::steady_clock::now();
  start_streaming();
  // Above a thousand lines wait_for_lines looks only once a second, so the measured time can run
  // up to about a second long.
  const auto lines = wait_for_lines(chatty, total, 240s);
  const auto took = std::chrono::steady_clock::now() - began;
  stop_streaming();
  const auto sizes = batch_sizes(captured.lines());

  expect_counted_lines(lines, 0, total);
  for (const auto size : sizes) EXPECT_LE(size, 100U);
  const auto seconds = std::chrono::duration<double>(took).count();
  std::cout << fmt::format("[ measure  ] {} lines in {:.1f} s ({:.0f} lines/s) in {} batches\n", total, seconds,
                           total / seconds, sizes.size());
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs::test
