// Sending program-log frames over the channels, one line or a batch, and what an undelivered batch leaves.

#include "parts/cc/program_logs/send.hpp"

#include <fmt/format.h>

#include "channel_fixture.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

namespace velmora::channel_manager::test {
namespace {

using parts::cc::program_logs::create_message;
using parts::cc::program_logs::create_payload;
using parts::cc::program_logs::position_for_line_time;
using parts::cc::program_logs::ProgramLogMessage;
using testing::CapturedStderr;

// Line k of a test program's log: one second after the one before.
std::string line_time(int k) { return fmt::format("2024-05-01T12:{:02}:{:02}Z", k / 60, k % 60); }

std::vector<ProgramLogMessage> frames(int count, std::size_t body_size = 0, int first = 0) {
  std::vector<ProgramLogMessage> out;
  for (int k = first; k < first + count; ++k) {
    out.push_back(create_message(fmt::format("line {} {}", k, std::string(body_size, 'x')), line_time(k)).value());
  }
  return out;
}

// Sends through the real program_logs functions on the fixture's manager, then reads back the
// broker's recorded text frames and the stored positions.
class SendTest : public ChannelTest {
 protected:
  // Opens channels for the grants; the broker's connection ids in the same order.
  std::vector<int> open(const std::vector<ChannelGrant>& grants) {
    provider_->answer(grants);
    EXPECT_TRUE(update());
    std::vector<int> ids;
    // Each grant's URL starts with the broker's base, so removing it leaves the path that
    // open_connection waits for.
    for (const auto& g : grants) ids.push_back(open_connection(g.url.substr(broker_.base().size())));
    return ids;
  }
  // An unknown id gives an empty list, the same as a connection that received no text.
  std::vector<std::string> texts_received(int id) {
    for (const auto& c : broker_.state()) {
      if (c.id != id) continue;
      std::vector<std::string> out;
      for (const auto& f : c.frames_of("text")) out.push_back(f.data);
      return out;
    }
    return {};
  }
  Result<void, ChannelProviderErr> send_log(const std::string& program, const std::string& line) {
    return run(parts::cc::program_logs::send_log(handle(), program, line));
  }
  // deliver_batch_logs reports no result here; the tests judge it by its log lines and the
  // positions it leaves.
  void send_batch(const std::string& program, const std::vector<ProgramLogMessage>& batch) {
    run(parts::cc::program_logs::deliver_batch_logs(handle(), program, batch));
  }
  // Waits until the agent's end of the channel has read the link's end: until then a write into the socket that
  // the broker dropped still goes through, as TCP lets it.
  bool agent_sees_the_drop(const std::string& program) {
    // True once the channel is gone from the map or its stream has a pending event. Locks are
    // taken in the order manager, map, socket. Before that point, a send could still succeed on
    // the dropped link, as the comment above says.
    return testing::eventually([&] {
      return run([](SharedChannelManager manager, std::string name) -> asio::awaitable<bool> {
        auto locked_manager = co_await manager.lock();
        auto map = co_await locked_manager->channels().lock();
        const auto found = map->find(name);
        if (found == map->end()) co_return true;
        auto socket = co_await found->second.lock();
        co_return socket->stream.has_event();
      }(handle(), program_log_channel_name(program)));
    });
  }
  std::string position_file_for(const std::string& program, const std::string& timestamp) {
    // The doubled braces are fmt escapes. The record holds a single program entry whose timestamp
    // is the position derived from the line time, with refresh_tailing false.
    return fmt::format(R"({{"last_position":{{"{}":{{"timestamp":"{}"}}}},"refresh_tailing":false}})", program,
                       position_for_line_time(timestamp).value());
  }
};

TEST_F(SendTest, ALineGoesOutAsOneFrameOnTheProgramsChannel) {
  const auto ids = open({grant("p1"), grant("p2")});
  CapturedStderr captured;
  // The line is split at its first space: the leading time becomes the timestamp, and the rest,
  // with its double space and trailing newline, is sent unchanged.
  ASSERT_TRUE(send_log("p1", "2024-05-01T12:00:00.5Z hello  world\n"));
  ASSERT_TRUE(testing::eventually([&] { return texts_received(ids[0]).size() == 1; }));
  EXPECT_EQ(texts_received(ids[0]).at(0), create_payload("hello  world\n", "2024-05-01T12:00:00.5Z")->text());
  EXPECT_TRUE(texts_received(ids[1]).empty());
  EXPECT_NE(captured.text_so_far().find(
                "DEBUG: sent PROGRAM_LOG: hello  world\n with the timestamp: 2024-05-01T12:00:00.5Z\n"),
            std::string::npos);
}

TEST_F(SendTest, ALineWithoutAChannelOrWithoutATimeIsDroppedQuietly) {
  const auto ids = open({grant("p1")});
  CapturedStderr captured;
  // A program with no channel, a line with no space, and a first word that is not a time are all
  // reported as success and send nothing. A time followed by an empty message still goes out as
  // one frame.
  EXPECT_TRUE(send_log("p9", "2024-05-01T12:00:00Z for nobody"));
  EXPECT_TRUE(send_log("p1", "no-space-at-all"));
  EXPECT_TRUE(send_log("p1", "yesterday something happened"));
  ASSERT_TRUE(send_log("p1", "2024-05-01T12:00:00Z "));
  ASSERT_TRUE(testing::eventually([&] { return texts_received(ids[0]).size() == 1; }));
  EXPECT_EQ(texts_received(ids[0]).at(0), create_payload("", "2024-05-01T12:00:00Z")->text());
  // Dropping a line for a program with no channel writes no positions for it.
  EXPECT_EQ(positions("p9"), "");
  EXPECT_EQ(count_containing(captured.lines(), "Failed to send log"), 0U);
}

TEST_F(SendTest, ABatchGoesOutInOrderInChunksOfAHundred) {
  const auto ids = open({grant("p1")});
  const auto batch = frames(250);
  CapturedStderr captured;
  send_batch("p1", batch);
  ASSERT_TRUE(testing::eventually([&] { return texts_received(ids[0]).size() == 250; }));
  const auto received = texts_received(ids[0]);
  // Frames are compared one by one, so any reordering across chunks shows at its index.
  for (std::size_t k = 0; k < batch.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(received[k], batch[k].text);
  }
  EXPECT_EQ(count_containing(captured.lines(), "DEBUG: Sent 250 logs for batching."), 1U);
  // A fully delivered batch leaves no stored position.
  EXPECT_EQ(positions("p1"), "") << "a delivered batch leaves the position to log streaming";
}

TEST_F(SendTest, AnEmptyBatchWritesNothingAndIsReported) {
  const auto ids = open({grant("p1")});
  CapturedStderr captured;
  send_batch("p1", {});
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "DEBUG: Sent 0 logs for batching."), 1U);
  EXPECT_EQ(count_containing(lines, "Failed to send batch logs"), 0U);
  EXPECT_TRUE(texts_received(ids[0]).empty());
}

TEST_F(SendTest, ABatchGoesToTheFirstOfTwoChannelsOfTheSameProgram) {
  auto second = grant("p1");
  second.channel_name = "program-log-channel-p1-copy";
  second.url = broker_.base() + "/copy";
  // Both channels belong to p1. All ten frames must land on one of them, but which one is not
  // asserted.
  const auto ids = open({grant("p1"), second});
  send_batch("p1", frames(10));
  ASSERT_TRUE(testing::eventually([&] { return texts_received(ids[0]).size() + texts_received(ids[1]).size() == 10; }));
  EXPECT_TRUE(texts_received(ids[0]).empty() || texts_received(ids[1]).empty());
}

TEST_F(SendTest, ASendOnADroppedChannelFailsAndRecordsTheLine) {
  const auto ids = open({grant("p1")});
  broker_.abort(ids[0]);
  ASSERT_TRUE(broker_.wait_for([](const testing::BrokerState& s) { return !s.at(0).open; }));
  ASSERT_TRUE(agent_sees_the_drop("p1"));
  CapturedStderr captured;
  // The "sent PROGRAM_LOG" debug line is written before the write fails, so both it and the
  // failure line appear. The failed line's time is then stored as p1's position.
  const auto sent = send_log("p1", "2024-05-01T12:00:30Z lost line");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ChannelProviderErr::Kind::CannotSendMsgErr);
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "DEBUG: sent PROGRAM_LOG: lost line with the timestamp: 2024-05-01T12:00:30Z"), 1U);
  EXPECT_EQ(count_containing(lines, "DEBUG: Failed to send log: 2024-05-01T12:00:30Z lost line to channel: p1, Error: "
                                    "CannotSendMsgErr(\""),
            1U);
  EXPECT_EQ(positions("p1"), position_file_for("p1", "2024-05-01T12:00:30Z"));
}

TEST_F(SendTest, ABatchOnADroppedChannelRecordsItsFirstLine) {
  const auto ids = open({grant("p1")});
  broker_.abort(ids[0]);
  ASSERT_TRUE(broker_.wait_for([](const testing::BrokerState& s) { return !s.at(0).open; }));
  ASSERT_TRUE(agent_sees_the_drop("p1"));
  CapturedStderr captured;
  send_batch("p1", frames(30, 0, 7));
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "DEBUG: Sent 30 logs for batching."), 1U);
  EXPECT_EQ(count_containing(lines, "DEBUG: Failed to send batch logs for program_id: p1, Error: CannotSendMsgErr(\""), 1U);
  EXPECT_EQ(positions("p1"), position_file_for("p1", line_time(7)));
}

TEST_F(SendTest, ABrokerThatDropsTheLinkMidBatchLeavesThePositionAtTheFirstUndeliveredLine) {
  const auto ids = open({grant("p1")});
  // The first chunk is small; the second is far larger than the socket buffers, so that its write is still under
  // way when the broker drops the link after the second chunk's first frame.
  auto batch = frames(100);
  const auto big = frames(100, 200 * 1024, 100);
  batch.insert(batch.end(), big.begin(), big.end());
  broker_.abort_after(ids[0], 101);
  CapturedStderr captured;
  send_batch("p1", batch);
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, "DEBUG: Sent 200 logs for batching."), 1U);
  EXPECT_EQ(count_containing(lines, "DEBUG: Failed to send batch logs for program_id: p1, Error: CannotSendMsgErr(\""), 1U);
  EXPECT_EQ(texts_received(ids[0]).size(), 101U);
  EXPECT_EQ(positions("p1"), position_file_for("p1", line_time(100)));
}

TEST_F(SendTest, AChannelNamedForTheProgramButCarryingAnotherIsNoChannel) {
  auto misnamed = grant("p1");
  // The channel keeps p1's name but carries another program id. Lookup then finds nothing, so the
  // send fails with NoChannelFound("p1") rather than being dropped quietly, and both the single
  // line and the batch store positions.
  misnamed.channel_type.program_id = "other";
  open({misnamed});
  CapturedStderr captured;
  const auto sent = send_log("p1", "2024-05-01T12:00:30Z nowhere");
  ASSERT_FALSE(sent);
  EXPECT_EQ(fmt::format("{:?}", sent.error()), R"(NoChannelFound("p1"))");
  EXPECT_EQ(positions("p1"), position_file_for("p1", "2024-05-01T12:00:30Z"));

  send_batch("p1", frames(3, 0, 5));
  const auto lines = captured.lines();
  EXPECT_EQ(count_containing(lines, R"(Failed to send batch logs for program_id: p1, Error: NoChannelFound("p1"))"), 1U);
  EXPECT_EQ(positions("p1"), position_file_for("p1", line_time(5)));
}

TEST_F(SendTest, ABatchForAProgramWithoutAChannelIsDroppedQuietly) {
  open({grant("p1")});
  CapturedStderr captured;
  send_batch("p9", frames(3));
  const auto lines = captured.lines();
  // With no channel at all for p9, the batch is dropped before anything is logged or stored.
  // Compare the misnamed channel above, which does leave positions.
  EXPECT_EQ(count_containing(lines, "logs for batching"), 0U);
  EXPECT_EQ(count_containing(lines, "Failed to send batch logs"), 0U);
  EXPECT_EQ(positions("p9"), "");
}

}  // namespace
}  // namespace velmora::channel_manager::test
