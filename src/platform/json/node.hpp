#pragma once
// The view of one value that readers take, from text or from a parsed value, and the customisation point that
// reads a type from it (see reader.hpp).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/result.hpp"

namespace velmora::json {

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
  Error missing_field(std::string_view key) const;                            // at the end of the object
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

}  // namespace velmora::json
