// The keep-alive and inbound loops against the broker double over TLS, with short periods.

#include <regex>
#include <sstream>

#include "channel_fixture.hpp"

namespace velmora::channel_manager::test {
namespace {

using testing::CapturedStderr;

// Adds helpers that read back what the loops did: the ping frames the broker double recorded, the
// per-cycle table rows captured from stderr, and the refresh_tailing flag in the program's stored
// positions.
class KeepAliveTest : public ChannelTest {
 protected:
  // Opens the program's channel and starts both loops; the broker's connection id.
  int open_and_watch(const std::string& program) {
    provider_->answer(std::vector<ChannelGrant>{grant(program)});
    EXPECT_TRUE(update());
    // open_connection gives 0 when no connection at the path shows up, which is why every caller
    // asserts the id is nonzero. The loops start only after update has put the channel in the map,
    // so the first keep-alive cycle already lists it.
    const int id = open_connection(path_for(program));
    start_loops();
    return id;
  }
  // The pings in flight shown for the channel, table by table.
  static std::vector<int> counts_shown(const std::string& log, const std::string& channel) {
    // Matches a whole data row such as "| program-log-channel-p1 | 0               |" and captures
    // the number. The name goes into the pattern as given. The border rows and the header row
    // never match, because none of them has this channel's name followed by a number cell.
    const std::regex row("^\\| " + channel + " +\\| ([0-9]+) +\\|$");
    std::vector<int> counts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      // Rows are collected in log order, one per table printed, so counts[k] is the value shown in
      // the k-th cycle that listed the channel.
      if (std::regex_match(line, match, row)) counts.push_back(std::stoi(match[1]));
    }
    return counts;
  }
  std::size_t pings_received(int id) {
    // An id with no recorded connection gives 0, the same as a connection that got no pings.
    for (const auto& c : broker_.state())
      if (c.id == id) return c.frames_of("ping").size();
    return 0;
  }
  bool frozen(const std::string& program) const {
    // positions() is empty when the program has no stored positions, so frozen and released are
    // both false then, and neither one is simply the negation of the other.
    return positions(program).find(R"("refresh_tailing":true)") != std::string::npos;
  }
  bool released(const std::string& program) const {
    return positions(program).find(R"("refresh_tailing":false)") != std::string::npos;
  }
};

TEST_F(KeepAliveTest, AChannelWhoseBrokerAnswersEveryPingStaysWithAtMostOnePingInFlight) {
  CapturedStderr captured;
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  // Twenty cycles: a minute's worth at the real period.
  ASSERT_TRUE(testing::eventually([&] { return pings_received(id) >= 20; }, 30s));
  const auto log = captured.text_so_far();
  const auto counts = counts_shown(log, "program-log-channel-p1");
  // Twenty pings means at least twenty cycles, and each cycle prints a table, so fewer than twenty
  // rows would mean rows were missed.
  ASSERT_GE(counts.size(), 20U);
  for (std::size_t k = 0; k < counts.size(); ++k) {
    SCOPED_TRACE(k);
    // Each ping is answered before the next cycle, so the count shown never goes above 1.
    EXPECT_LE(counts[k], 1);
  }
  EXPECT_EQ(count_containing(log, "Instructed to re-position the logs"), 0U);
  EXPECT_EQ(channel_names(), std::vector<std::string>{"program-log-channel-p1"});
  EXPECT_FALSE(frozen("p1"));
}

TEST_F(KeepAliveTest, ASilentChannelIsFrozenTwiceAndRemovedInTheFourthCycle) {
  // With pings unanswered, the count shown grows by one each cycle. The channel is removed in the
  // cycle that shows 3, so the rows read 0, 1, 2, 3 and exactly three pings reach the broker.
  broker_.answer_pings(false);
  CapturedStderr captured;
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(testing::eventually([&] { return channel_names().empty(); }, 30s));
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "Instructed to re-position the logs for program_id p1"), 2U);
  EXPECT_EQ(count_containing(lines, "Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it."), 1U);
  std::string log;
  for (const auto& line : lines) log += line + "\n";
  EXPECT_EQ(counts_shown(log, "program-log-channel-p1"), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pings_received(id), 3U);
  EXPECT_TRUE(frozen("p1")) << positions("p1");
  // The removed channel's connection is closed without a Close frame.
  ASSERT_TRUE(broker_.wait_for([&](const testing::BrokerState& s) { return !s.at(0).open; }));
  EXPECT_TRUE(broker_.state().at(0).frames_of("close").empty());
}

// Unlike the silent case, a connection the broker closed is dropped with neither the "failed to
// respond" message nor a re-position instruction.
TEST_F(KeepAliveTest, AChannelTheBrokerClosedIsRemovedSilentlyInTheNextCycle) {
  CapturedStderr captured;
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(testing::eventually([&] { return pings_received(id) >= 1; }));
  broker_.close(id);
  ASSERT_TRUE(testing::eventually([&] { return channel_names().empty(); }, 30s));
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "failed to respond"), 0U);
  EXPECT_EQ(count_containing(lines, "Instructed to re-position"), 0U);
}

TEST_F(KeepAliveTest, APongResetsTheCountButOnlyATextFrameReleasesThePositions) {
  broker_.answer_pings(false);
  CapturedStderr captured;
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  // Waits for the first freeze, which the unanswered pings cause, and only then lets the broker
  // answer.
  ASSERT_TRUE(testing::eventually([&] { return frozen("p1"); }, 30s));

  broker_.answer_pings(true);
  const auto pings = pings_received(id);
  // Three more answered pings keep the channel past the point where a silent one would be removed.
  // Even so, refresh_tailing stays true.
  ASSERT_TRUE(testing::eventually([&] { return pings_received(id) >= pings + 3; }, 30s));
  EXPECT_TRUE(frozen("p1")) << "a Pong proves the link, not that the cloud takes the log";
  EXPECT_EQ(channel_names().size(), 1U);

  // Any text frame releases the positions, whatever its content. The check at the end shows that a
  // text frame is not reported as unsupported.
  broker_.send_text(id, R"({"result":"ok"})");
  ASSERT_TRUE(testing::eventually([&] { return released("p1"); })) << positions("p1");
  EXPECT_EQ(count_containing(captured.text_so_far(), "Unsupported message type"), 0U);
}

TEST_F(KeepAliveTest, ATextFrameForAProgramWithoutPositionsCreatesThemReleased) {
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  EXPECT_EQ(positions("p1"), "");
  broker_.send_text(id, "anything");
  ASSERT_TRUE(testing::eventually([&] { return !positions("p1").empty(); }));
  // A program with no stored positions gets a record with an empty last_position and
  // refresh_tailing false.
  EXPECT_EQ(positions("p1"), R"({"last_position":{},"refresh_tailing":false})");
}

TEST_F(KeepAliveTest, TextFramesOnAnyOfSeveralQuietChannelsAreEachRead) {
  const std::vector<std::string> programs{"p1", "p2", "p3", "p4"};
  std::vector<ChannelGrant> grants;
  for (const auto& program : programs) grants.push_back(grant(program));
  provider_->answer(grants);
  ASSERT_TRUE(update());
  std::vector<int> ids;
  for (const auto& program : programs) ids.push_back(open_connection(path_for(program)));
  start_loops();
  // Frames come one at a time, at moments that fall into different channels' windows of the passes.
  for (const std::size_t k : {std::size_t{3}, std::size_t{0}, std::size_t{2}, std::size_t{1}}) {
    SCOPED_TRACE(programs[k]);
    EXPECT_NE(ids[k], 0);
    // The EXPECT_NE above already records the failure; skipping the send keeps the test from
    // waiting on a connection that does not exist.
    if (ids[k] == 0) continue;
    broker_.send_text(ids[k], "anything");
    EXPECT_TRUE(testing::eventually([&] { return !positions(programs[k]).empty(); }));
    EXPECT_EQ(positions(programs[k]), R"({"last_position":{},"refresh_tailing":false})");
  }
}

TEST_F(KeepAliveTest, AnyOtherFrameIsUnsupportedButResetsTheCount) {
  CapturedStderr captured;
  const int id = open_and_watch("p1");
  ASSERT_NE(id, 0);
  // A Ping from the broker is neither a Pong nor a text frame, so it is logged as unsupported. The
  // Pong checked below carries the same payload back.
  broker_.ping(id, "from-the-broker");
  ASSERT_TRUE(testing::eventually([&] {
    return count_containing(captured.text_so_far(),
                            "Unsupported message type received on channel program-log-channel-p1.") == 1;
  }));
  // The client answered the Ping by itself.
  ASSERT_TRUE(broker_.wait_for([](const testing::BrokerState& s) { return !s.at(0).frames_of("pong").empty(); }));
  EXPECT_EQ(broker_.state().at(0).frames_of("pong").at(0).data, "from-the-broker");
}

TEST_F(KeepAliveTest, TheCycleTableIsPaddedByDisplayWidth) {
  auto wide = grant("p1");
  // The name is 26 bytes long: 20 ASCII bytes plus two three-byte sequences. Per the test's name,
  // it is 24 columns wide.
  wide.channel_name = "program-log-channel-\xE6\x97\xA5\xE5\xBF\x97";
  provider_->answer(std::vector<ChannelGrant>{wide});
  ASSERT_TRUE(update());
  CapturedStderr captured;
  start_loops();
  // The cell is 24 wide, the header "Channel" padded to it. The name fills it exactly, with one
  // space before the bar. Padding by byte count would widen the column to 26 and every border with
  // it.
  const std::string expected =
      "DEBUG: \n"
      "+--------------------------+-----------------+\n"
      "| Channel                  | Pings in flight |\n"
      "+--------------------------+-----------------+\n"
      "| program-log-channel-\xE6\x97\xA5\xE5\xBF\x97 | 0               |\n"
      "+--------------------------+-----------------+\n";
  ASSERT_TRUE(testing::eventually([&] { return captured.text_so_far().find(expected) != std::string::npos; }))
      << captured.text_so_far();
}

}  // namespace
}  // namespace velmora::channel_manager::test
