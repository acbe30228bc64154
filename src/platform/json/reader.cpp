/*
 * Implements the non-template parts of the record reader. A document is read into a TextDocument,
 * and its root Node exists only during the callback. Variant tags resolve to an index by name
 * lookup. Strings, booleans and numbers are type-checked, and integers range-checked, for the
 * Reader templates.
 */
#include "platform/json/reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/json/text_document.hpp"

namespace velmora::json {

// ---- documents and member types ----

Result<void, Error> parse_document(std::string_view text, const std::function<Result<void, Error>(const Node&)>& use) {
  // doc lives on this frame and every Node given to use points into it, so nothing read may
  // outlive the call.
  detail::TextDocument doc(text);
  auto read = detail::read_root(doc);
  // Syntax errors return before any record code runs.
  if (!read) return unexpected(std::move(read).error());
  return use(Node(doc, doc.root));
}

Result<std::size_t, Error> read_variant(const Node& node, const std::vector<std::string_view>& variants) {
  if (node.kind() != Kind::string) return unexpected(node.invalid_type("variant identifier"));
  const auto& name = node.as_string();
  auto found = std::find(variants.begin(), variants.end(), name);
  // The unknown-variant text is rebuilt through node.error, so from text it gains the position at
  // the end of the string.
  if (found == variants.end()) return unexpected(node.error(Error::unknown_variant(name, variants).message()));
  // The index follows the order of variants; a name listed twice matches its first entry.
  return static_cast<std::size_t>(found - variants.begin());
}

Result<std::size_t, Error> read_internal_tag(const Node& node, std::string_view tag, std::string_view expected,
                                             const std::vector<std::string_view>& variants) {
  if (node.kind() != Kind::object) return unexpected(node.invalid_type(expected));
  const Member* found = nullptr;
  // Every member is scanned even after a match, so a second tag is caught wherever it stands. A
  // parsed value has unique keys, so only text can reach the duplicate error.
  for (const Member& member : node.members()) {
    if (member.key != tag) continue;
    if (found != nullptr) return unexpected(member.duplicate_field());
    found = &member;
  }
  if (found == nullptr) return unexpected(node.missing_field(tag));
  return read_variant(found->value(), variants);
}

Result<std::string, Error> Reader<std::string>::read(const Node& node) {
  if (node.kind() != Kind::string) return unexpected(node.invalid_type("a string"));
  return node.as_string();
}

Result<bool, Error> Reader<bool>::read(const Node& node) {
  if (node.kind() != Kind::boolean) return unexpected(node.invalid_type("a boolean"));
  return node.as_bool();
}

Result<double, Error> Reader<double>::read(const Node& node) {
  // Integers are accepted and converted, so 5 reads as 5.0.
  if (node.kind() != Kind::integer && node.kind() != Kind::floating) return unexpected(node.invalid_type("f64"));
  return node.as_double();
}

Result<nlohmann::json, Error> Reader<nlohmann::json>::read(const Node& node) { return node.to_value(); }

namespace detail {

Result<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name) {
  if (node.kind() != Kind::integer) return unexpected(node.invalid_type(name));
  // A negative value is checked only against min and a non-negative one only against max, each in
  // its own signedness. Example: with max 127, 200 fails as an unsigned comparison.
  if (node.is_negative_integer()) {
    auto value = node.as_int64();
    if (value < min) return unexpected(node.invalid_value(name));
    return value;
  }
  auto value = node.as_uint64();
  if (value > static_cast<std::uint64_t>(max)) return unexpected(node.invalid_value(name));
  return static_cast<std::int64_t>(value);
}

Result<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max, std::string_view name) {
  if (node.kind() != Kind::integer) return unexpected(node.invalid_type(name));
  // A negative integer for an unsigned type is an invalid value, not an invalid type.
  if (node.is_negative_integer() || node.as_uint64() > max) return unexpected(node.invalid_value(name));
  return node.as_uint64();
}

}  // namespace detail

}  // namespace velmora::json
