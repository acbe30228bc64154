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

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace velmora::json {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of the line read so far, as the reader stood when it met the error
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // Without the position.
  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  // The display text: the message, then " at line {} column {}" when it was met while reading text.
  std::string text() const;

  // "missing field `{}`"
  static Error missing_field(std::string_view key);
  // "duplicate field `{}`"
  static Error duplicate_field(std::string_view key);
  // "invalid type: {}, expected {}"
  static Error invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {}, expected {}"
  static Error invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {}, expected {}"
  static Error invalid_length(std::size_t length, std::string_view expected);
  // "unknown variant `{}`, expected `a` or `b`" (one of, for three and more)
  static Error unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);

 private:
  std::string message_;
  std::optional<Position> position_;
};

enum class Kind { null, boolean, integer, floating, string, array, object };

namespace detail {
struct TextValue;
struct TextLevel;
class TextDocument;
}  // namespace detail

class Node;

struct Member {
  std::string_view key;
  const Node& value() const { return *value_; }
  // "duplicate field `{}`", located just after this member's key.
  Error duplicate_field() const;

  // Internal: built by Node::members().
  Member(std::string_view k, const Node* v, const detail::TextDocument* doc, std::size_t key_end)
      : key(k), value_(v), doc_(doc), key_end_(key_end) {}

 private:
  const Node* value_;
  const detail::TextDocument* doc_;
  std::size_t key_end_;
};

// A view of one value of the document being read; valid only while the read runs.
class Node {
 public:
  explicit Node(const nlohmann::json& value) : value_(&value) {}
  Node(const detail::TextDocument& doc, const detail::TextValue& value) : doc_(&doc), text_(&value) {}
  // Copies view the same value; the children views are rebuilt, since members point into them.
  Node(const Node& other) : value_(other.value_), doc_(other.doc_), text_(other.text_) {}
  Node& operator=(const Node& other) {
    if (this != &other) *this = Node(other.value_, other.doc_, other.text_);
    return *this;
  }
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;

  Kind kind() const;
  bool as_bool() const;
  // For an integer: whether it is negative, and its value in the matching type.
  bool is_negative_integer() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;  // any number
  const std::string& as_string() const;
  std::size_t size() const;  // elements of an array, members of an object
  const Node& element(std::size_t index) const;
  // In document order when read from text (duplicates kept), in key order from a parsed value.
  const std::vector<Member>& members() const;
  nlohmann::json to_value() const;  // from text, a repeated key keeps its last value

  // What the value is, as the error texts show it: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;

  // Errors located at this value when it was read from text.
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error missing_field(std::string_view key) const;                        // at the end of the object
  Error invalid_length(std::size_t length, std::string_view expected) const;  // at the end of the array
  // An array with more elements than a record has members: "invalid length {}, expected fewer elements in
  // array" from a value, the syntax-level "trailing characters" at the first extra element from text.
  Error too_many_elements(std::size_t expected_count) const;
  Error error(std::string message) const;  // any other text, at the end of the value

 private:
  Node(const nlohmann::json* value, const detail::TextDocument* doc, const detail::TextValue* text)
      : value_(value), doc_(doc), text_(text) {}
  Error locate(Error error, std::size_t offset) const;
  void build_children() const;

  const nlohmann::json* value_ = nullptr;
  const detail::TextDocument* doc_ = nullptr;
  const detail::TextValue* text_ = nullptr;
  // Children views, built on first use; from text, `level_` holds the values they view.
  mutable std::shared_ptr<const detail::TextLevel> level_;
  mutable std::vector<Node> elements_;
  mutable std::vector<Node> member_values_;
  mutable std::vector<Member> members_;
  mutable bool built_ = false;
};

// The customisation point: `static Result<T, Error> read(const Node&)`.
template <typename T, typename = void>
struct Reader;

template <typename T>
Result<T, Error> read(const Node& node) {
  return Reader<T>::read(node);
}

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

// ---- declaring records ----

template <typename T>
struct Tag {};

template <typename Owner, typename M>
struct Field {
  std::string_view key;
  M Owner::*member;
  using type = M;
};

template <typename Owner, typename M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  return {key, member};
}

template <typename T, typename... Fields>
struct RecordSpec {
  std::string_view expected;  // e.g. "struct AuthorizeResponse"
  std::tuple<Fields...> fields;
};

// `expected` is what an "invalid type" error names, e.g. "struct AuthorizeResponse".
template <typename T, typename... Fields>
constexpr RecordSpec<T, Fields...> record(std::string_view expected, Fields... fields) {
  return {expected, std::tuple<Fields...>(fields...)};
}

template <typename T>
concept DeclaredRecord = requires { json_record(Tag<T>{}); };

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads the record's members from an object, then checks the required ones in declared order.
template <typename T, typename... Fields, std::size_t... I>
Result<T, Error> read_object(const Node& node, const RecordSpec<T, Fields...>& spec, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Fields::type>...> slots;
  bool seen[sizeof...(Fields)] = {};
  for (const Member& member : node.members()) {
    std::optional<Error> failure;
    // True when the member is one of the record's; undeclared members are skipped.
    auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if (member.key != std::get<K>(spec.fields).key) return false;
      if (seen[K]) {
        failure = member.duplicate_field();
        return true;
      }
      seen[K] = true;
      auto value = read<std::tuple_element_t<K, std::tuple<typename Fields::type...>>>(member.value());
      if (value) {
        std::get<K>(slots).emplace(std::move(value).value());
      } else {
        failure = std::move(value).error();
      }
      return true;
    };
    (void)(take(std::integral_constant<std::size_t, I>{}) || ...);
    if (failure) return unexpected(std::move(*failure));
  }
  // Declared order decides which missing member is named.
  std::optional<Error> missing;
  auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using M = std::tuple_element_t<K, std::tuple<typename Fields::type...>>;
    if (seen[K] || is_optional<M>::value) return false;
    missing = node.missing_field(std::get<K>(spec.fields).key);
    return true;
  };
  (void)(check(std::integral_constant<std::size_t, I>{}) || ...);
  if (missing) return unexpected(std::move(*missing));
  T out{};
  ((std::get<I>(slots) ? void(out.*(std::get<I>(spec.fields).member) = std::move(*std::get<I>(slots)))
                       : void()),
   ...);
  return out;
}

template <typename T, typename... Fields, std::size_t... I>
Result<T, Error> read_array(const Node& node, const RecordSpec<T, Fields...>& spec, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(Fields);
  T out{};
  std::optional<Error> failure;
  auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (K >= node.size()) {
      failure = node.invalid_length(
          node.size(), fmt::format("{} with {} element{}", spec.expected, count, count == 1 ? "" : "s"));
      return false;
    }
    auto value = read<std::tuple_element_t<K, std::tuple<typename Fields::type...>>>(node.element(K));
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    out.*(std::get<K>(spec.fields).member) = std::move(value).value();
    return true;
  };
  (void)(take(std::integral_constant<std::size_t, I>{}) && ...);
  if (failure) return unexpected(std::move(*failure));
  if (node.size() > count) return unexpected(node.too_many_elements(count));
  return out;
}

}  // namespace detail

// Reads any declared record, in object or array form.
template <typename T, typename... Fields>
Result<T, Error> read_record(const Node& node, const RecordSpec<T, Fields...>& spec) {
  switch (node.kind()) {
    case Kind::object:
      return detail::read_object(node, spec, std::index_sequence_for<Fields...>{});
    case Kind::array:
      return detail::read_array(node, spec, std::index_sequence_for<Fields...>{});
    default:
      return unexpected(node.invalid_type(spec.expected));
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

namespace detail {
Result<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max, std::string_view name);

template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}
}  // namespace detail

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

namespace detail {
// A later value under the same key replaces an earlier one.
template <typename Map>
Result<Map, Error> read_map(const Node& node) {
  if (node.kind() != Kind::object) return unexpected(node.invalid_type("a map"));
  Map out;
  for (const Member& member : node.members()) {
    auto value = json::read<typename Map::mapped_type>(member.value());
    if (!value) return unexpected(std::move(value).error());
    out.insert_or_assign(std::string(member.key), std::move(value).value());
  }
  return out;
}
}  // namespace detail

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

template <>
struct fmt::formatter<velmora::json::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const velmora::json::Error& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
