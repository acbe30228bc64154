// A console (TTY) log split into lines of bounded length: what the decoder holds, and that no byte is lost or
// turned into a replacement character by a cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/docker/client.hpp"
#include "platform/utf8.hpp"

namespace velmora::docker {
namespace {

using detail::CONSOLE_LINE_LIMIT;

constexpr std::size_t CONSOLE_TEST_BYTES = 32U * 1024U * 1024U;

// `unit` repeated up to `size` bytes.
std::string console_repeated(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(unit, 0, std::min(unit.size(), size - text.size()));
  return text;
}

struct ConsoleCase {
  std::string label;
  std::string log;
  std::size_t piece;  // the log is fed in pieces of this many bytes
  // The sizes of the items, in order; empty: each item but the last is at least the limit less the bytes of a
  // character.
  std::vector<std::size_t> sizes;
};

TEST(DockerConsoleLog, CutsLinesAtTheLimitHoldingNoMoreAndLosingNothing) {
  const std::size_t limit = CONSOLE_LINE_LIMIT;
  const std::string at_limit = std::string(limit - 1, 'a') + "\n";
  const std::vector<ConsoleCase> cases{
      {"32 MiB without a line end", std::string(CONSOLE_TEST_BYTES, 'x'), 64U * 1024U,
       std::vector<std::size_t>(CONSOLE_TEST_BYTES / limit, limit)},
      {"32 MiB of progress redrawn with \\r",
       console_repeated("[=====>    ] 42%\r", CONSOLE_TEST_BYTES),
       64U * 1024U,
       {}},
      {"lines of exactly the limit, whole and byte by byte", at_limit + at_limit, 1, {limit, limit}},
      {"a line one byte over the limit", std::string(limit, 'b') + "\n" + "next\n", 1000, {limit, 1, 5}},
      {"a two-byte character across the cut", std::string(limit - 1, 'c') + "\xc3\xa9\n", 7, {limit - 1, 3}},
      {"a four-byte character across the cut",
       std::string(limit - 2, 'd') + "\xf0\x9f\x98\x80" + "e\n",
       3,
       {limit - 2, 6}},
      {"a \\r\\n line end across the cut", std::string(limit - 1, 'f') + "\r\n", 5, {limit - 1, 2}},
      {"a \\r\\n line end across pieces", "one\r\ntwo\r\nthree", 4, {5, 5, 5}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    detail::LogDecoder decoder(false);
    std::vector<LogItem> items;
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < row.log.size(); at += row.piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(row.log).substr(at, row.piece), items));
      most_held = std::max(most_held, decoder.held());
    }
    decoder.finish(items);
    EXPECT_LE(most_held, limit);
    std::string joined;
    std::vector<std::size_t> sizes;
    for (const auto& item : items) {
      EXPECT_EQ(item.kind, LogItem::Kind::console);
      EXPECT_LE(item.bytes.size(), limit);
      EXPECT_TRUE(utf8::is_valid(item.bytes)) << "a cut split a character";
      joined += item.bytes;
      sizes.push_back(item.bytes.size());
    }
    EXPECT_TRUE(joined == row.log) << "the items do not add up to the log";
    if (!row.sizes.empty()) {
      EXPECT_EQ(sizes, row.sizes);
    } else {
      EXPECT_FALSE(sizes.empty());
      for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_GE(sizes[k], limit - 3) << k;
    }
  }
}

}  // namespace
}  // namespace velmora::docker
