// What reading a large frame costs on the heap. Every allocation of this executable is counted, which is why
// these tests have a folder of their own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "parts/skelmar/messages.hpp"
#include "platform/json/reader.hpp"

namespace {

std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void count_allocation(void* block) {
  auto now = heap_in_use.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  auto peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  count_allocation(block);
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace velmora::json {
namespace {

constexpr std::size_t FRAME_SIZE = 16 * 1024 * 1024;
constexpr std::size_t HEAP_PER_FRAME_BYTE = 3;
// nlohmann's lexer holds a string token twice (the decoded text and the raw bytes, for its error messages), and
// the decoded one grows by doubling: one long string costs up to four times its size while it is read.
constexpr std::size_t HEAP_PER_STRING_BYTE = 4;

// A consumer frame of FRAME_SIZE bytes whose ignored member "x" is `open`, then `item` repeated with `separator`
// between, then `close`.
std::string frame_with_ignored(std::string_view open, std::string_view item, std::string_view separator,
                               std::string_view close) {
  std::string frame = R"({"payload":"eyJ9","messageId":"m-1","x":)";
  frame += open;
  const std::size_t tail = close.size() + 1;
  bool first = true;
  while (frame.size() + separator.size() + item.size() + tail <= FRAME_SIZE) {
    if (!first) frame += separator;
    frame += item;
    first = false;
  }
  frame += close;
  frame += '}';
  return frame;
}

struct IgnoredCase {
  const char* name;
  std::string_view open;
  std::string_view item;
  std::string_view separator;
  std::string_view close;
  std::size_t heap_per_byte = HEAP_PER_FRAME_BYTE;
};

class IgnoredMemberHeap : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredMemberHeap, ReadsTheFrameWithinASmallMultipleOfItsSize) {
  const auto& c = GetParam();
  const std::string frame = frame_with_ignored(c.open, c.item, c.separator, c.close);
  ASSERT_GT(frame.size(), FRAME_SIZE - 64);

  const auto before = heap_in_use.load();
  heap_peak.store(before);
  auto message = from_text<parts::skelmar::PulsarConsumerMessage>(frame);
  const auto peak = heap_peak.load() - before;

  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(message->payload, "eyJ9");
  EXPECT_EQ(message->messageId, "m-1");
  EXPECT_LE(peak, c.heap_per_byte * frame.size()) << "peak heap " << peak << " for " << frame.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, IgnoredMemberHeap,
    ::testing::Values(IgnoredCase{"zeros", "[", "0", ",", "]"},
                      IgnoredCase{"small_objects", "[", R"({"a":[1,true,null,"s"]})", ",", "]"},
                      IgnoredCase{"members", "{", R"("k":0.5)", ",", "}"},
                      IgnoredCase{"nested", "[[[[", "[0,[1]]", ",", "]]]]"},
                      IgnoredCase{"long_string", "\"", "a", "", "\"", HEAP_PER_STRING_BYTE}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An error met after a large ignored member still names its place in the text.
TEST(IgnoredMemberHeap, AnErrorAfterTheIgnoredMemberKeepsItsPosition) {
  std::string frame = R"({"x":[)";
  for (int i = 0; i < 1000; ++i) frame += "0,";
  frame += R"(0],"payload":5,"messageId":"m"})";
  auto message = from_text<parts::skelmar::PulsarConsumerMessage>(frame);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(),
            fmt::format("invalid type: integer `5`, expected a string at line 1 column {}", frame.find("5,\"m") + 1));
}

}  // namespace
}  // namespace velmora::json
