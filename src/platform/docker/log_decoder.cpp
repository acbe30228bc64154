#include <fmt/format.h>

#include "platform/docker/answer.hpp"
#include "platform/docker/client.hpp"

namespace velmora::docker::detail {
namespace {

constexpr std::size_t FRAME_HEAD_SIZE = 8;

}  // namespace

Result<void, Error> LogDecoder::feed(std::string_view bytes, std::vector<LogItem>& out) {
  pending_.append(bytes);
  if (!multiplexed_) {
    std::size_t line_start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', line_start)) {
      out.push_back({LogItem::Kind::console, pending_.substr(line_start, end + 1 - line_start)});
      line_start = end + 1;
    }
    pending_.erase(0, line_start);
    return {};
  }
  std::size_t at = 0;
  while (pending_.size() - at >= FRAME_HEAD_SIZE) {
    const auto* head = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    LogItem::Kind kind;
    switch (head[0]) {
      case 0: kind = LogItem::Kind::std_in; break;
      case 1: kind = LogItem::Kind::std_out; break;
      case 2: kind = LogItem::Kind::std_err; break;
      default:
        return unexpected(decode_error(fmt::format("Unknown stream {} in the container log", head[0])));
    }
    const std::size_t length = (std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) |
                               (std::size_t{head[6]} << 8) | std::size_t{head[7]};
    if (pending_.size() - at - FRAME_HEAD_SIZE < length) break;
    out.push_back({kind, pending_.substr(at + FRAME_HEAD_SIZE, length)});
    at += FRAME_HEAD_SIZE + length;
  }
  pending_.erase(0, at);
  return {};
}

void LogDecoder::finish(std::vector<LogItem>& out) {
  if (!multiplexed_ && !pending_.empty()) out.push_back({LogItem::Kind::console, std::move(pending_)});
  pending_.clear();
}

}  // namespace velmora::docker::detail
