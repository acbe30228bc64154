#include "platform/url/web_url.hpp"

#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.hpp"

namespace velmora::url {
namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

constexpr auto npos = std::string_view::npos;
constexpr std::array<std::string_view, 4> SPECIAL_SCHEMES{"http", "https", "ws", "wss"};

// The Standard names the bytes each part encodes; these are the ones it keeps: the visible ASCII characters
// less that part's set. Control characters, blanks and every non-ASCII byte are always encoded. "%" is in none
// of them: the Standard leaves it as it stands in a path, query or fragment (an escape stays an escape), which
// `encode` below does itself.
constexpr lut_chars VISIBLE_ASCII = lut_chars([](char c) { return text::is_visible_ascii(c); }) - '%';
constexpr lut_chars QUERY_KEPT = VISIBLE_ASCII - "\"#<>";
constexpr lut_chars SPECIAL_QUERY_KEPT = QUERY_KEPT - "'";
constexpr lut_chars PATH_KEPT = QUERY_KEPT - "?`{}";
constexpr lut_chars FRAGMENT_KEPT = VISIBLE_ASCII - "\"<>`";
constexpr lut_chars FORM_KEPT = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";
static_assert(!PATH_KEPT('%') && !SPECIAL_QUERY_KEPT('%') && !FRAGMENT_KEPT('%') && !FORM_KEPT('%'));

constexpr std::string_view PATH_ENDS = "/\\?#";

// Percent-encodes every byte of `text` outside `kept`; a "%" stays as it is where `keep_percent` says so. A
// blank becomes "+" where `blank_as_plus` says so.
std::string encode(std::string_view text, const lut_chars& kept, bool keep_percent, bool blank_as_plus = false) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kept(c) || (keep_percent && c == '%')) {
      out += c;
    } else if (blank_as_plus && c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

bool blank_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool single_dot(std::string_view segment) { return segment == "." || text::iequals(segment, "%2e"); }

bool double_dot(std::string_view segment) {
  return segment == ".." || text::iequals(segment, ".%2e") || text::iequals(segment, "%2e.") ||
         text::iequals(segment, "%2e%2e");
}

// [from, to) of `text`, `to` possibly npos.
std::string_view slice(std::string_view text, std::size_t from, std::size_t to) {
  return text.substr(from, to == npos ? npos : to - from);
}

}  // namespace

Result<std::string, std::string> parse_web(std::string_view text) {
  while (!text.empty() && blank_or_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank_or_control(text.back())) text.remove_suffix(1);
  std::string owned;
  std::ranges::copy_if(text, std::back_inserter(owned), [](char c) { return !tab_or_newline(c); });
  const std::string_view input = owned;

  const auto colon = input.find(':');
  if (colon == npos) return unexpected(fmt::format("No scheme in the URL {:?}", input));
  std::string out;
  std::ranges::transform(input.substr(0, colon), std::back_inserter(out), text::ascii_lower);
  if (std::ranges::find(SPECIAL_SCHEMES, std::string_view(out)) == SPECIAL_SCHEMES.end()) {
    return unexpected(fmt::format("Not a web URL scheme: {:?}", out));
  }

  // Any run of slashes, either way round, leads to the authority.
  std::size_t at = colon + 1;
  while (at < input.size() && is_separator(input[at])) ++at;
  const auto authority_end = input.find_first_of(PATH_ENDS, at);
  const auto authority = slice(input, at, authority_end);
  if (authority.empty() || !urls::parse_authority(authority)) {
    return unexpected(fmt::format("Invalid host or port in the URL {:?}", input));
  }
  out += "://";
  out += authority;

  // The path: one segment per separator; the last one ends at the query, the fragment or the end.
  std::size_t pos = authority_end;
  if (pos != npos && is_separator(input[pos])) ++pos;
  std::vector<std::string_view> segments;
  for (bool more = true; more;) {
    const auto stop = pos == npos ? npos : input.find_first_of(PATH_ENDS, pos);
    const auto segment = pos == npos ? std::string_view() : slice(input, pos, stop);
    more = stop != npos && is_separator(input[stop]);
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (!more) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    pos = more ? stop + 1 : stop;
  }
  for (const auto segment : segments) {
    out += '/';
    out += encode(segment, PATH_KEPT, true);
  }

  if (pos != npos && input[pos] == '?') {
    const auto hash = input.find('#', pos + 1);
    out += '?';
    out += encode(slice(input, pos + 1, hash), SPECIAL_QUERY_KEPT, true);
    pos = hash;
  }
  if (pos != npos) {
    out += '#';
    out += encode(input.substr(pos + 1), FRAGMENT_KEPT, true);
  }
  return out;
}

std::string append_query_pairs(std::string url, std::span<const QueryPair> pairs) {
  const auto hash = url.find('#');
  const std::string fragment = hash == npos ? std::string() : url.substr(hash);
  url.resize(std::min(hash, url.size()));
  const auto question = url.find('?');
  if (question == npos) url += '?';
  // A query that is there already, and not empty, is followed by a separator.
  bool first = question == npos || question + 1 == url.size();
  for (const auto& [name, value] : pairs) {
    if (!first) url += '&';
    first = false;
    url += encode(name, FORM_KEPT, false, true);
    url += '=';
    url += encode(value, FORM_KEPT, false, true);
  }
  url += fragment;
  return url;
}

}  // namespace velmora::url
