/*
 * Scans the raw bytes once, tracking bracket depth, whether it is inside a string, and whether the
 * previous string byte was a backslash. parse_bounded uses this to refuse deep text before
 * nlohmann builds any value.
 */
#include "platform/json/nesting.hpp"

#include <nlohmann/json.hpp>

namespace velmora::json {

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash makes the next byte inert, so an escaped quote keeps the string open.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Example with limit 2: "[[[" returns false at its third bracket, where depth reaches 3.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // An unbalanced close is the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parse_bounded(std::string_view text) {
  if (!nesting_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmora::json
