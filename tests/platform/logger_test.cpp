/*
 * Checks the logger configured by set_up. Records below the set level are dropped, and each kept
 * record becomes one stderr line: a UTC timestamp, a bracketed name, the upper-case level and the
 * formatted message. Targets under a muted prefix print nothing at any level, and records from
 * many threads come out as whole lines. Each test calls set_up with its own level before writing
 * anything.
 */
#include "platform/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/targets.hpp"
#include "support/captured_stderr.hpp"

namespace velmora::logging {
namespace {

using testing::CapturedStderr;

TEST(Logger, WritesOneFormattedLinePerRecordAtOrAboveTheLevel) {
  set_up(Level::debug);
  const Target target{"velmora::parts::test"};
  CapturedStderr captured;
  // Trace is below the debug level, which is why only three of the four records appear.
  target.trace("hidden {}", 1);
  target.debug("shown {}", 2);
  target.warn("careful");
  target.error("bad {}", "thing");
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 3U);
  // Whole seconds with a Z suffix and no fraction.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + stamp + R"( \[Corvane Agent\] DEBUG: shown 2$)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + stamp + R"( \[Corvane Agent\] WARN: careful$)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("^" + stamp + R"( \[Corvane Agent\] ERROR: bad thing$)")))
      << lines[2];
}

TEST(Logger, ClientLibraryTargetsAreMutedEvenAtTrace) {
  set_up(Level::trace);
  mute_target_prefix(HTTP_CLIENT_TARGET);
  mute_target_prefix(DOCKER_CLIENT_TARGET);
  CapturedStderr captured;
  // Even an error record is dropped: muting a prefix ignores the record's level.
  Target{HTTP_CLIENT_TARGET}.error("from the http client");
  Target{DOCKER_CLIENT_TARGET}.trace("from the docker client");
  Target{"velmora::parts::api"}.trace("ours");
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("TRACE: ours")) << lines[0];
}

TEST(Logger, RecordsFromManyThreadsStayWholeLines) {
  set_up(Level::info);
  const Target target{"velmora::parts::test"};
  // A payload this long makes a record written in pieces likely to show up as a line mixing two
  // threads. Eight threads writing fifty records each gives the 400 lines expected below.
  const std::string payload(3000, 'x');
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) target.info("{} {}", t, payload);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 400U);
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_TRUE(line.ends_with(" " + payload)) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace velmora::logging
