/*
 * ASCII-only text helpers whose byte classes ignore the locale: folding and comparing case,
 * checking printable text, HTTP tokens and field values, and trimming.
 */
#include "platform/text.hpp"

#include <algorithm>

namespace velmora::text {
namespace {

// Besides letters and digits, an HTTP token allows only these punctuation characters.
bool is_tchar(char c) {
  if (is_ascii_alphanumeric(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

bool is_printable_text(std::string_view text) {
  // A byte 0x80 or above fails is_printable_ascii whether char is signed or not, so any non-ASCII
  // text is rejected.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || is_printable_ascii(c); });
}

bool iequals(std::string_view a, std::string_view b) {
  // ranges::equal returns false for texts of different lengths.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_tchar); }

bool is_field_value(std::string_view text) {
  // is_ascii_control casts to unsigned, so bytes 0x80 and above pass here as obs-text.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || !is_ascii_control(c); });
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // A text made only of blanks, or an empty one, gives an empty view; "  a b\n" gives "a b".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace velmora::text
