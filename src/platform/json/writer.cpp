/*
 * Turns nlohmann documents into compact text, and quotes single strings for frames built by hand.
 * When dump() throws, a recursive walk finds the first string or member name that fails the UTF-8
 * check and reports it with a dotted and indexed path. append_quoted escapes without any UTF-8
 * check, copying each run of plain bytes in one append.
 */
#include "platform/json/writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "platform/utf8.hpp"

namespace velmora::json {
namespace {

// An empty path is the root, named "the document"; other paths are set in backticks.
std::string place(const std::string& path) { return path.empty() ? "the document" : fmt::format("`{}`", path); }

template <typename Json>
std::optional<std::string> first_fault(const Json& value, const std::string& path) {
  if (value.is_string()) {
    if (auto why = utf8::first_fault(value.template get_ref<const std::string&>())) {
      return fmt::format("{} is not valid UTF-8: {}", place(path), *why);
    }
  } else if (value.is_object()) {
    // A member's name is checked before its value, and members are visited in the value's own
    // iteration order.
    for (const auto& [key, member] : value.items()) {
      if (auto why = utf8::first_fault(key)) {
        return fmt::format("a member name in {} is not valid UTF-8: {}", place(path), *why);
      }
      // Top-level members are named by key alone; deeper ones are joined with dots, e.g.
      // items[2].name.
      if (auto fault = first_fault(member, path.empty() ? key : path + "." + key)) return fault;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Elements append [i] to the path, so the root array's third element is [2].
      if (auto fault = first_fault(value[i], fmt::format("{}[{}]", path, i))) return fault;
    }
  }
  return std::nullopt;
}

template <typename Json>
Result<std::string, std::string> write(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only a string that is not UTF-8 makes dump() throw; the walk says which one.
    if (auto fault = first_fault(value, "")) return unexpected(std::move(*fault));
    // If the walk finds no bad string, nlohmann's own message becomes the error.
    return unexpected(std::string(e.what()));
  }
}

}  // namespace

Result<std::string, std::string> to_text(const nlohmann::json& value) { return write(value); }
Result<std::string, std::string> to_text(const nlohmann::ordered_json& value) { return write(value); }

void append_quoted(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  // plain_start marks the first byte not yet copied; flush appends the run from there up to the
  // byte that needs escaping.
  auto plain_start = value.begin();
  const auto flush = [&](std::string_view::const_iterator until) { out.append(plain_start, until); };
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto byte = static_cast<unsigned char>(*it);
    // Bytes at or above 0x20, every UTF-8 lead and continuation byte included, are copied as they
    // are.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    flush(it);
    plain_start = it + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0x0f];
    }
  }
  // Copies the run after the last escaped byte, or the whole string if nothing was escaped.
  flush(value.end());
  out += '"';
}

std::string quoted(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

}  // namespace velmora::json
