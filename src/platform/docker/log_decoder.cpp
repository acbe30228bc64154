#include <fmt/format.h>

#include <algorithm>

#include "platform/docker/answer.hpp"
#include "platform/docker/client.hpp"

namespace velmora::docker::detail {
namespace {

constexpr std::size_t FRAME_HEAD_SIZE = 8;

// How many bytes at the end of a cut console line begin what the bytes after the cut finish, and so go with
// them: the start of a UTF-8 sequence (at most three bytes), or the "\r" of a "\r\n" line end.
std::size_t console_carried_tail(std::string_view line) {
  const std::size_t look = std::min<std::size_t>(line.size(), 3);
  for (std::size_t back = 1; back <= look; ++back) {
    const auto byte = static_cast<unsigned char>(line[line.size() - back]);
    if ((byte & 0xC0U) == 0x80U) continue;  // a continuation byte: its sequence began before it
    // The length of the sequence it begins (1 for ASCII and for a byte that begins none).
    const std::size_t width = byte >= 0xF8U ? 1 : byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : byte >= 0xC0U ? 2 : 1;
    if (width > back) return back;
    break;
  }
  return line.back() == '\r' ? 1 : 0;
}

}  // namespace

Result<void, Error> LogDecoder::feed(std::string_view bytes, std::vector<LogItem>& out) {
  if (multiplexed_) return feed_frames(bytes, out);
  feed_console(bytes, out);
  return {};
}

// Each byte is looked at once: what is held never holds a line end, so only the new bytes are searched.
void LogDecoder::feed_console(std::string_view bytes, std::vector<LogItem>& out) {
  while (!bytes.empty()) {
    const std::size_t room = CONSOLE_LINE_LIMIT - pending_.size();
    const auto window = bytes.substr(0, room);
    const auto end = window.find('\n');
    if (end == std::string_view::npos && window.size() < room) {
      // The line goes on in a later piece; the buffer is sized once for the longest line.
      if (pending_.capacity() < CONSOLE_LINE_LIMIT) pending_.reserve(CONSOLE_LINE_LIMIT);
      pending_.append(window);
      return;
    }
    // A whole line, or as much of one as an item takes.
    const auto taken = end == std::string_view::npos ? window : window.substr(0, end + 1);
    std::string line;
    line.reserve(pending_.size() + taken.size());
    line.append(pending_).append(taken);
    pending_.clear();
    bytes.remove_prefix(taken.size());
    if (end == std::string_view::npos) {
      const std::size_t carried = console_carried_tail(line);
      pending_.append(line, line.size() - carried, carried);
      line.resize(line.size() - carried);
    }
    out.push_back({LogItem::Kind::console, std::move(line)});
  }
}

Result<void, Error> LogDecoder::feed_frames(std::string_view bytes, std::vector<LogItem>& out) {
  pending_.append(bytes);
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
