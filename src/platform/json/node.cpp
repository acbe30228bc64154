/*
 * Answers each Node query from one of two sources: a TextValue recorded by the level reader
 * (text_, with doc_ for positions) or a parsed nlohmann value (value_). The children of a text
 * container are found lazily. build_children re-reads only that container's bytes into a shared
 * TextLevel and wraps each child in a Node. Each Member points into member_values_, which is
 * reserved before filling. Error helpers add a line and column only when doc_ is set.
 */
#include "platform/json/node.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "platform/json/text_document.hpp"
#include "platform/text.hpp"

namespace velmora::json {

namespace {

// Rust's debug form of a string, which the serde texts show: quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (velmora::text::is_ascii_control(c)) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as the same number, never in exponent form, always with a decimal point.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of a double near the top of its range runs to over 300 digits, hence the large
  // buffer. If to_chars still fails, fmt's default form is used.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out = ec == std::errc{} ? std::string(buffer, end) : fmt::format("{}", value);
  // Example: 3.0 comes out of fixed notation as "3" and becomes "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

Kind Node::kind() const {
  if (text_) return text_->kind;
  switch (value_->type()) {
    case nlohmann::json::value_t::null:
    // A discarded value reads as null.
    case nlohmann::json::value_t::discarded: return Kind::null;
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return Kind::integer;
    case nlohmann::json::value_t::number_float: return Kind::floating;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array:
    // Binary values are reported as arrays.
    case nlohmann::json::value_t::binary: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
  }
  return Kind::null;
}

bool Node::as_bool() const { return text_ ? text_->boolean : value_->get<bool>(); }

bool Node::is_negative_integer() const {
  if (text_) return text_->kind == Kind::integer && text_->negative;
  // A value stored as number_unsigned cannot be negative, so the sign is read only from signed
  // integers.
  return value_->is_number_integer() && !value_->is_number_unsigned() && value_->get<std::int64_t>() < 0;
}

std::int64_t Node::as_int64() const { return text_ ? text_->integer : value_->get<std::int64_t>(); }
std::uint64_t Node::as_uint64() const { return text_ ? text_->unsigned_integer : value_->get<std::uint64_t>(); }

double Node::as_double() const {
  if (text_) {
    if (text_->kind == Kind::floating) return text_->floating;
    // The level reader fills both integer fields by casting, so the field matching the sign is
    // used. Example: 2^64-1 has integer -1 but unsigned_integer correct.
    return text_->negative ? static_cast<double>(text_->integer) : static_cast<double>(text_->unsigned_integer);
  }
  return value_->get<double>();
}

const std::string& Node::as_string() const { return text_ ? text_->string : value_->get_ref<const std::string&>(); }

void Node::build_children() const {
  // built_ is set first, so later calls do nothing, scalars included. A copy starts unbuilt
  // because the copy constructor leaves built_ false.
  if (built_) return;
  built_ = true;
  if (text_) {
    if (text_->kind != Kind::array && text_->kind != Kind::object) return;
    auto level = std::make_shared<detail::TextLevel>();
    // The container's own span is walked again, keeping only its direct children, their keys and
    // the offset at each key.
    detail::read_level(*doc_, *text_, *level);
    level_ = level;
    // The exact reserve matters: members_ keeps pointers into member_values_, and a reallocation
    // during the loop would leave them dangling.
    elements_.reserve(text_->kind == Kind::array ? level->values.size() : 0);
    member_values_.reserve(text_->kind == Kind::object ? level->values.size() : 0);
    members_.reserve(level->keys.size());
    for (std::size_t i = 0; i < level->values.size(); ++i) {
      if (text_->kind == Kind::array) {
        elements_.emplace_back(*doc_, level->values[i]);
      } else {
        member_values_.emplace_back(*doc_, level->values[i]);
        // keys[i] belongs to values[i], because the level reader records each kept key before the
        // value that follows it.
        members_.emplace_back(level->keys[i], &member_values_.back(), doc_, level->key_ends[i]);
      }
    }
    return;
  }
  if (value_->is_array()) {
    elements_.reserve(value_->size());
    for (const auto& element : *value_) elements_.emplace_back(element);
  } else if (value_->is_object()) {
    member_values_.reserve(value_->size());
    members_.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      member_values_.emplace_back(it.value());
      // Parsed values carry no document, so their members get no position.
      members_.emplace_back(it.key(), &member_values_.back(), nullptr, 0);
    }
  }
}

std::size_t Node::size() const {
  if (text_) {
    build_children();
    // level_ stays null for a scalar, giving 0.
    return level_ ? level_->values.size() : 0;
  }
  return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

const Node& Node::element(std::size_t index) const {
  build_children();
  // at() throws std::out_of_range past the last element.
  return elements_.at(index);
}

const std::vector<Member>& Node::members() const {
  build_children();
  return members_;
}

nlohmann::json Node::to_value() const {
  if (!text_) return *value_;
  switch (text_->kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return text_->boolean;
    case Kind::integer:
      if (text_->negative) return text_->integer;
      return text_->unsigned_integer;
    case Kind::floating: return text_->floating;
    case Kind::string: return text_->string;
    case Kind::array:
    case Kind::object:
      // One parse of the value's text builds the same value (a repeated key keeps its last value) without
      // views of every child.
      return nlohmann::json::parse(doc_->text().substr(text_->begin, text_->end - text_->begin));
  }
  return nullptr;
}

std::string Node::unexpected() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", as_bool());
    case Kind::integer:
      // The field matching the sign is used, so -3 prints as -3 and a value above the int64
      // maximum prints in full.
      return is_negative_integer() ? fmt::format("integer `{}`", as_int64()) : fmt::format("integer `{}`", as_uint64());
    case Kind::floating: return fmt::format("floating point `{}`", float_text(as_double()));
    case Kind::string: return "string " + debug_quoted(as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

Error Node::locate(Error error, std::size_t offset) const {
  if (!doc_) return error;
  // The message is kept and a position computed from the byte offset. Views of parsed values
  // return the error unchanged.
  return Error(error.message(), doc_->position(offset));
}

Error Node::invalid_type(std::string_view expected) const {
  // Type errors point at start: for a container, just after its opening bracket; for a scalar,
  // equal to its end.
  return locate(Error::invalid_type(unexpected(), expected), text_ ? text_->start : 0);
}

Error Node::invalid_value(std::string_view expected) const {
  // Value, field and length errors point at end, just past the value's last byte.
  return locate(Error::invalid_value(unexpected(), expected), text_ ? text_->end : 0);
}

Error Node::missing_field(std::string_view key) const {
  return locate(Error::missing_field(key), text_ ? text_->end : 0);
}

Error Node::invalid_length(std::size_t length, std::string_view expected) const {
  return locate(Error::invalid_length(length, expected), text_ ? text_->end : 0);
}

Error Node::too_many_elements(std::size_t expected_count) const {
  if (!text_) return Error::invalid_length(size(), "fewer elements in array");
  // Where a streaming reader stands when it finds the array does not end: on the first extra element.
  std::size_t at = expected_count == 0 ? text_->start : element(expected_count - 1).text_->end + 1;
  return locate(Error("trailing characters"), at);
}

Error Node::error(std::string message) const { return locate(Error(std::move(message)), text_ ? text_->end : 0); }

Error Member::duplicate_field() const {
  auto error = Error::duplicate_field(key);
  if (!doc_) return error;
  return Error(error.message(), doc_->position(key_end_));
}

}  // namespace velmora::json
