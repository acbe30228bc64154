#pragma once
// The rewrite of "device_name" in the configuration's own text: the one setting changes and every other byte
// stays as the installer wrote it, so that no value is ever re-spelt (re-quoted, re-encoded, re-typed) by a
// round trip through the YAML tree. Internal to parts/config.cpp.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::config::text {

// `name` as a double-quoted YAML scalar, on one line, that reads back as exactly `name`.
std::string double_quoted(std::string_view name);

// Where the line of a "device_name" entry goes when the file has none.
enum class NewEntry {
  last,   // after every other line
  first,  // before the first entry's line: for a file whose last line a new line would read as part of
};

// `original` (whose tree is `root`, a mapping) with each top-level "device_name" entry replaced by one line that
// sets it to `name`, or that line added where `new_entry` says when there is none; with `drop_comments`, comment
// lines and trailing comments are left out too. No value when the layout is not one of keys at the start of their
// lines.
std::optional<std::string> with_device_name(std::string_view original, const YAML::Node& root, std::string_view name,
                                            bool drop_comments, NewEntry new_entry = NewEntry::last);

// Whether `after` holds the settings of `before`, in their order and with their types, and "device_name" as
// `name` in place of any it had.
bool same_but_device_name(const YAML::Node& before, const YAML::Node& after, std::string_view name);

// Whether `a` and `b` hold the same values with the same types (tags), in the same order.
bool same_tree(const YAML::Node& a, const YAML::Node& b);

}  // namespace velmora::parts::config::text
