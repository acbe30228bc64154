/*
 * Sets or adds the top-level "device_name" entry of a YAML settings text by editing its lines, so
 * every other byte can stay as written, and compares parsed trees so a caller can check that an
 * edited text reads back as intended. with_device_name takes entry boundaries from the parsed
 * root's key positions, swaps the lines of each "device_name" entry for one double-quoted setting,
 * and can strip comments through CommentScanner. The scanner keeps quote and block-scalar state
 * from one line to the next, so it must see the lines in order. When the key positions do not
 * match the line layout, no text is produced and the caller falls back to other means.
 */
#include "parts/config_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/text.hpp"

namespace velmora::parts::config::text {
namespace {

constexpr std::string_view DEVICE_NAME_KEY = "device_name";

struct Line {
  std::string_view body;        // without its line break
  std::string_view terminator;  // "\n", "\r\n" or nothing (the last line)
};

// A final "\n" yields no empty last line, and an empty text yields no lines: "a\r\nb" gives {"a",
// "\r\n"} and {"b", ""}.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    std::size_t body_end = end;
    if (body_end > 0 && text[body_end - 1] == '\r') --body_end;
    lines.push_back({text.substr(0, body_end), text.substr(body_end, end + 1 - body_end)});
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Counts spaces only, since YAML indents with spaces; a tab ends the count.
std::size_t indentation(std::string_view body) {
  std::size_t n = 0;
  while (n < body.size() && body[n] == ' ') ++n;
  return n;
}

bool only_blanks(std::string_view body) {
  for (const char c : body) {
    if (!is_blank(c)) return false;
  }
  return true;
}

std::string_view without_trailing_blanks(std::string_view body) {
  while (!body.empty() && is_blank(body.back())) body.remove_suffix(1);
  return body;
}

// Whether the content of a line ends with a block scalar's indicator ("|", ">-", "|2+" ...) as its last token.
bool opens_block_scalar(std::string_view content) {
  // Walks back over the trailing chomping and indentation characters, then needs a '|' or '>' that
  // starts the line or follows a blank: "key: |2-" opens a block, while "x: 5" and "a|" do not.
  std::size_t i = content.size();
  while (i > 0 && (content[i - 1] == '+' || content[i - 1] == '-' || (content[i - 1] >= '0' && content[i - 1] <= '9'))) {
    --i;
  }
  if (i == 0 || (content[i - 1] != '|' && content[i - 1] != '>')) return false;
  --i;
  return i == 0 || is_blank(content[i - 1]);
}

// Finds comments line by line, following quoted scalars across lines and leaving block scalars' content alone.
// What it cannot tell apart (a quote inside a plain scalar that opens nothing) the caller's check against the
// tree catches.
class CommentScanner {
 public:
  // The line without its comment, or no value for a line that is nothing but a comment.
  std::optional<std::string_view> strip(std::string_view body) {
    // Inside a block scalar, blank lines and lines indented deeper than the line that opened it
    // are content, so a '#' there stays text; the first non-blank line at that indentation or less
    // ends the block.
    if (block_indent_) {
      if (only_blanks(body) || indentation(body) > *block_indent_) return body;
      block_indent_.reset();
    }
    std::optional<std::size_t> comment;
    for (std::size_t i = 0; i < body.size() && !comment; ++i) {
      const char c = body[i];
      // In single quotes, a doubled quote is an escaped quote; in double quotes, a backslash skips
      // the next character. quote_ outlives the line, so the later lines of a multi-line quoted
      // scalar are never searched for comments.
      if (quote_ == '\'') {
        if (c == '\'' && i + 1 < body.size() && body[i + 1] == '\'') {
          ++i;
        } else if (c == '\'') {
          quote_ = 0;
        }
      } else if (quote_ == '"') {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quote_ = 0;
        }
      } else if (c == '#' && (i == 0 || is_blank(body[i - 1]))) {
        comment = i;
      } else if ((c == '\'' || c == '"') && (i == 0 || is_blank(body[i - 1]) || opens_collection(body[i - 1]))) {
        quote_ = c;
      }
    }
    const auto content = comment ? without_trailing_blanks(body.substr(0, *comment)) : body;
    // A block indicator inside an open quote is just text, so it sets no block.
    if (quote_ == 0 && opens_block_scalar(without_trailing_blanks(content))) block_indent_ = indentation(body);
    // A comment-only line yields no value and the caller drops it together with its line break; a
    // blank line without a comment is kept.
    if (comment && only_blanks(content)) return std::nullopt;
    return content;
  }

 private:
  static bool opens_collection(char c) { return c == '[' || c == '{' || c == ','; }

  char quote_ = 0;
  std::optional<std::size_t> block_indent_;
};

bool is_device_name(const YAML::Node& key) { return key.IsScalar() && key.Scalar() == DEVICE_NAME_KEY; }

}  // namespace

// Escapes quotes, backslashes and ASCII controls, for example 0x01 as "\x01", so the name reads
// back as the same text.
std::string double_quoted(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::string_view rest = name.substr(i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (velmora::text::is_ascii_control(static_cast<char>(c))) {
      out += fmt::format("\\x{:02X}", c);
    } else if (rest.starts_with("\xC2\x85")) {
      // Characters a reader may take for line breaks or a byte order mark, which would not read back as written.
      // (yaml-cpp reads "\N" as the lone byte 0x85, so the code point is spelt out.)
      out += "\\u0085";
      // The loop's own step skips the last byte of the sequence, so this skips the ones in
      // between.
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Gives no text when the key positions cannot be matched to lines: a negative line, keys in
// different columns, keys out of order or sharing a line, or a key past the last line.
std::optional<std::string> with_device_name(std::string_view original, const YAML::Node& root, std::string_view name,
                                            bool drop_comments, NewEntry new_entry) {
  const auto lines = split_lines(original);
  // Each top-level entry runs from its key's line to the next key's line.
  std::vector<std::size_t> starts;
  std::vector<bool> names;
  std::optional<int> column;
  for (const auto& entry : root) {
    const auto mark = entry.first.Mark();
    if (mark.line < 0 || (column && mark.column != *column)) return std::nullopt;
    if (!starts.empty() && static_cast<std::size_t>(mark.line) <= starts.back()) return std::nullopt;
    if (static_cast<std::size_t>(mark.line) >= lines.size()) return std::nullopt;
    column = mark.column;
    starts.push_back(static_cast<std::size_t>(mark.line));
    names.push_back(is_device_name(entry.first));
  }
  const std::string indent(static_cast<std::size_t>(column.value_or(0)), ' ');
  // A flow mapping such as "{a: 1}" has its key in column 1 on a line indented 0, so it is refused
  // here.
  if (column && indentation(lines[starts.front()].body) != indent.size()) return std::nullopt;
  const std::string setting = fmt::format("{}{}: {}", indent, DEVICE_NAME_KEY, double_quoted(name));

  // Lines that belong to a "device_name" entry; blank and comment lines after its value do not.
  std::vector<bool> replaced(lines.size(), false);
  std::vector<bool> setting_here(lines.size(), false);
  for (std::size_t n = 0; n < starts.size(); ++n) {
    if (!names[n]) continue;
    setting_here[starts[n]] = true;
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] : lines.size();
    while (end > starts[n] + 1) {
      const auto body = lines[end - 1].body;
      const auto first = body.find_first_not_of(" \t");
      if (first != std::string_view::npos && body[first] != '#') break;
      --end;
    }
    for (std::size_t line = starts[n]; line < end; ++line) replaced[line] = true;
  }

  std::string out;
  out.reserve(original.size() + setting.size() + 2);
  CommentScanner scanner;
  bool wrote_setting = false;
  const bool named = std::find(names.begin(), names.end(), true) != names.end();
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // With no name yet, the setting goes just before the first key's line, below any leading
    // comments.
    if (!named && new_entry == NewEntry::first && !starts.empty() && n == starts.front()) {
      out += setting;
      out += '\n';
      wrote_setting = true;
    }
    if (replaced[n]) {
      // Each "device_name" key line becomes the setting, keeping its own line break, or "\n" where
      // it had none. Lines that continued the old value are dropped.
      if (setting_here[n]) {
        out += setting;
        out += lines[n].terminator.empty() ? std::string_view("\n") : lines[n].terminator;
        wrote_setting = true;
      }
      continue;
    }
    std::optional<std::string_view> body = lines[n].body;
    if (drop_comments) body = scanner.strip(lines[n].body);
    if (!body) continue;
    out += *body;
    out += lines[n].terminator;
  }
  // Otherwise, or when the root had no keys, the setting is appended, after adding a line break if
  // the text lacks a final one.
  if (!wrote_setting) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += setting;
    out += '\n';
  }
  return out;
}

// Entries other than "device_name" are matched by position, so a reordered file fails. `after`
// needs at least one "device_name", and each one must be a scalar equal to `name`.
bool same_but_device_name(const YAML::Node& before, const YAML::Node& after, std::string_view name) {
  if (!after.IsMap()) return false;
  std::vector<std::pair<YAML::Node, YAML::Node>> kept_before;
  std::vector<std::pair<YAML::Node, YAML::Node>> kept_after;
  for (const auto& entry : before) {
    if (!is_device_name(entry.first)) kept_before.emplace_back(entry.first, entry.second);
  }
  bool named = false;
  for (const auto& entry : after) {
    if (!is_device_name(entry.first)) {
      kept_after.emplace_back(entry.first, entry.second);
      continue;
    }
    if (!entry.second.IsScalar() || entry.second.Scalar() != name) return false;
    named = true;
  }
  if (!named || kept_before.size() != kept_after.size()) return false;
  for (std::size_t n = 0; n < kept_before.size(); ++n) {
    if (!same_tree(kept_before[n].first, kept_after[n].first) ||
        !same_tree(kept_before[n].second, kept_after[n].second)) {
      return false;
    }
  }
  return true;
}

bool same_tree(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    // Comparing tags keeps a quoted "8080" (tag "!") apart from a plain 8080 (tag "?").
    case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      // Maps are compared entry by entry in order, not as sets of keys.
      if (a.size() != b.size() || a.Tag() != b.Tag()) return false;
      auto left = a.begin();
      auto right = b.begin();
      for (; left != a.end(); ++left, ++right) {
        const bool equal = a.IsMap() ? same_tree(left->first, right->first) && same_tree(left->second, right->second)
                                     : same_tree(*left, *right);
        if (!equal) return false;
      }
      return true;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return true;
  }
  return false;
}

}  // namespace velmora::parts::config::text
