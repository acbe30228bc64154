// What a program's log line that is not UTF-8 becomes on its channel and in the agent's own log.

#include "log_streaming_fixture.hpp"

namespace velmora::parts::cc::program_logs::test {
namespace {

TEST_F(LogStreamingTest, ALineThatIsNotUtf8GoesOutWithEachInvalidSequenceReplaced) {
  const auto id = program("latin1");
  // "café" in Latin-1, a stray continuation byte, and a line of plain text after them.
  run_container(id, R"(printf 'caf\351 ok\n'; printf '\200 x\n'; echo plain; exec sleep 3600)");
  device_programs({id});
  grant_channels({id});
  open_channels();

  testing::CapturedStderr captured;
  start_streaming();
  const auto lines = wait_for_lines(id, 3);
  stop_streaming();
  const auto records = captured.lines();

  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].body, "caf\xEF\xBF\xBD ok\n");
  EXPECT_EQ(lines[1].body, "\xEF\xBF\xBD x\n");
  EXPECT_EQ(lines[2].body, "plain\n");
  for (const auto& line : lines) EXPECT_TRUE(line.created_at) << line.body;
  EXPECT_EQ(count_containing(records, " caf\xEF\xBF\xBD ok"), 1U) << "the debug record shows the repaired text";
  EXPECT_EQ(count_containing(records, "DEBUG: Sent for batching: "), 3U);
}

}  // namespace
}  // namespace velmora::parts::cc::program_logs::test
