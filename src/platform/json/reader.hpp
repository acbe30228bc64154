#pragma once
// The record reader: turns JSON text or an already parsed value into typed records, with the error texts that
// the cloud and broker protocols of the agent fix.
//
// A record type declares its members once, next to the type, through an ADL-found function:
//
//   struct Token { std::string channel; std::optional<std::string> note; };
//   constexpr auto json_record(json::Tag<Token>) {
//     return json::record<Token>("struct Token", json::field("channel", &Token::channel),
//                                json::field("note", &Token::note));
//   }
//   auto token = json::from_text<Token>(body);   // Result<Token, json::Error>
//
// Rules for every record: a member of a non-optional type is required, an optional one may be absent or null;
// undeclared members are ignored whatever they hold; a declared member given twice is an error; a JSON array
// holding the member values in declared order is accepted in place of the object. Reading from text sees the
// members in document order (duplicates included) and adds " at line {} column {}" to every error text;
// reading from a parsed value sees them in key order and adds no position.
//
// Types without a record declaration can specialise `json::Reader<T>` (a tagged union, for instance) using
// the `Node` view and its error helpers.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/node.hpp"
#include "platform/json/reader_detail.hpp"
#include "platform/json/record.hpp"
#include "platform/result.hpp"

namespace velmora::json {

// A whole document from text: syntax errors, then the record's own errors.
Result<void, Error> parse_document(std::string_view text, const std::function<Result<void, Error>(const Node&)>& use);

template <typename T>
Result<T, Error> from_text(std::string_view text) {
  std::optional<T> out;
  auto done = parse_document(text, [&](const Node& root) -> Result<void, Error> {
    auto value = read<T>(root);
    if (!value) return unexpected(std::move(value).error());
    out.emplace(std::move(value).value());
    return {};
  });
  if (!done) return unexpected(done.error());
  return std::move(*out);
}

template <typename T>
Result<T, Error> from_value(const nlohmann::json& value) {
  return read<T>(Node(value));
}

// Reads any declared record, in object or array form.
template <typename T, typename... Fields>
Result<T, Error> read_record(const Node& node, const RecordSpec<T, Fields...>& spec) {
  switch (node.kind()) {
    case Kind::object: return detail::read_object(node, spec, std::index_sequence_for<Fields...>{});
    case Kind::array: return detail::read_array(node, spec, std::index_sequence_for<Fields...>{});
    default: return unexpected(node.invalid_type(spec.expected));
  }
}

template <DeclaredRecord T>
struct Reader<T> {
  static Result<T, Error> read(const Node& node) { return read_record(node, json_record(Tag<T>{})); }
};

// For the tag of a tagged union: the index of `node`'s string among `variants`, "unknown variant" otherwise,
// "invalid type: ..., expected variant identifier" for anything but a string.
Result<std::size_t, Error> read_variant(const Node& node, const std::vector<std::string_view>& variants);

// For an internally tagged union, whose tag is one member of the object that also holds the variant's fields:
// the index of the tag's value among `variants`. The tag may stand anywhere in the object; a missing or
// repeated tag is "missing field" or "duplicate field", anything but an object "invalid type: ..., expected
// {expected}". Read the variant's fields from the same node afterwards; the tag is then an undeclared member.
Result<std::size_t, Error> read_internal_tag(const Node& node, std::string_view tag, std::string_view expected,
                                             const std::vector<std::string_view>& variants);

// ---- the member types ----

template <>
struct Reader<std::string> {
  static Result<std::string, Error> read(const Node& node);
};

template <>
struct Reader<bool> {
  static Result<bool, Error> read(const Node& node);
};

template <>
struct Reader<double> {
  static Result<double, Error> read(const Node& node);
};

template <>
struct Reader<nlohmann::json> {
  static Result<nlohmann::json, Error> read(const Node& node);
};

template <typename I>
struct Reader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static Result<I, Error> read(const Node& node) {
    if constexpr (std::is_signed_v<I>) {
      auto v = detail::read_signed(node, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::integer_name<I>());
      if (!v) return unexpected(std::move(v).error());
      return static_cast<I>(*v);
    } else {
      auto v = detail::read_unsigned(node, std::numeric_limits<I>::max(), detail::integer_name<I>());
      if (!v) return unexpected(std::move(v).error());
      return static_cast<I>(*v);
    }
  }
};

template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>, Error> read(const Node& node) {
    if (node.kind() == Kind::null) return std::optional<T>{};
    auto value = json::read<T>(node);
    if (!value) return unexpected(std::move(value).error());
    return std::optional<T>(std::move(value).value());
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>, Error> read(const Node& node) {
    if (node.kind() != Kind::array) return unexpected(node.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
      auto value = json::read<T>(node.element(i));
      if (!value) return unexpected(std::move(value).error());
      out.push_back(std::move(value).value());
    }
    return out;
  }
};

template <typename T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>, Error> read(const Node& node) {
    return detail::read_map<std::map<std::string, T>>(node);
  }
};

template <typename T>
struct Reader<std::unordered_map<std::string, T>> {
  static Result<std::unordered_map<std::string, T>, Error> read(const Node& node) {
    return detail::read_map<std::unordered_map<std::string, T>>(node);
  }
};

}  // namespace velmora::json
