/*
 * Splits a stream of bytes into whole top-level JSON objects or arrays. `feed` appends each piece,
 * scans only the bytes not yet scanned, follows strings, escapes and bracket depth, and queues
 * each value as soon as its closing bracket arrives. `next` hands the queued values out in order,
 * and `has_partial` tells whether a value has begun but not yet ended.
 */
#include "platform/docker/client.hpp"

namespace velmora::docker::detail {

void JsonObjectSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  for (; scanned_ < pending_.size(); ++scanned_) {
    const char c = pending_[scanned_];
    if (!started_) {
      // Whitespace between values is skipped; the first other byte starts the next value.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      start_ = scanned_;
      depth_ = 0;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    // For example, `{"a":"}"}` closes once: the brace inside the string never reaches the depth
    // count.
    if (depth_ <= 0 && (c == '}' || c == ']')) {
      ready_.push_back(pending_.substr(start_, scanned_ + 1 - start_));
      started_ = false;
    }
  }
  // Drop what has been handed over, keeping a partial object.
  const std::size_t keep_from = started_ ? start_ : pending_.size();
  pending_.erase(0, keep_from);
  scanned_ -= keep_from;
  start_ = 0;
}

std::optional<std::string> JsonObjectSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return out;
}

bool JsonObjectSplitter::has_partial() const { return started_; }

}  // namespace velmora::docker::detail
