#include "platform/json/reader.hpp"

#include "platform/json/nesting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>

namespace velmora::json {

namespace detail {

// One value of a document read from text, with the offsets its errors are located at. A container holds no
// children: they are read from its text when a reader asks for them, so that members a record ignores never
// cost more than the pass over their bytes.
struct TextValue {
  Kind kind = Kind::null;
  bool boolean = false;
  bool negative = false;  // integers: held in `integer`, otherwise in `unsigned_integer`
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::size_t begin = 0;  // containers: offset of the opening bracket
  std::size_t start = 0;  // bytes read when the value began (containers: its opening bracket included)
  std::size_t end = 0;    // bytes read when the value was complete
};

// The direct children of one container: the elements of an array, or the members of an object in document order.
struct TextLevel {
  std::vector<TextValue> values;
  std::vector<std::string> keys;
  std::vector<std::size_t> key_ends;
};

class TextDocument {
 public:
  explicit TextDocument(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  TextValue root;

  // The reader's position after `offset` bytes: the line, and the bytes of that line read so far.
  Position position(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    auto head = text_.substr(0, offset);
    Position at{1, offset};
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\n') {
        ++at.line;
        at.column = offset - i - 1;
      }
    }
    return at;
  }

 private:
  std::string_view text_;
};

}  // namespace detail

namespace {

constexpr std::size_t MAX_DEPTH = MAX_NESTING;

// Hands the text to nlohmann's lexer one byte at a time and remembers the last byte it took, so that every
// event knows how far the reader has got.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** last) : at_(at), last_(last) {}
  const char& operator*() const {
    *last_ = at_;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++at_;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** last_ = nullptr;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool numeric_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Walks a value's text and keeps only the values at one depth: the document's root (depth 0), or the direct
// children of a container whose text is walked (depth 1). Everything deeper is checked by the lexer and parser
// and then dropped, so the walk costs the depth of the nesting, not the size of the value.
class LevelReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The whole document, keeping its root.
  LevelReader(const detail::TextDocument& doc, const char* const* last, detail::TextValue& root)
      : doc_(doc), last_(last), depth_(0), root_(&root) {}
  // One container's text within the document, keeping its children.
  LevelReader(const detail::TextDocument& doc, const char* const* last, detail::TextLevel& level)
      : doc_(doc), last_(last), depth_(1), level_(&level) {}

  bool null() override { return scalar(detail::TextValue{}); }
  bool boolean(bool value) override {
    detail::TextValue v;
    v.kind = Kind::boolean;
    v.boolean = value;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    detail::TextValue v;
    v.kind = Kind::integer;
    v.negative = value < 0;
    v.integer = value;
    v.unsigned_integer = static_cast<std::uint64_t>(value);
    return number(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    detail::TextValue v;
    v.kind = Kind::integer;
    v.unsigned_integer = value;
    v.integer = static_cast<std::int64_t>(value);
    return number(std::move(v));
  }
  bool number_float(number_float_t value, const string_t&) override {
    detail::TextValue v;
    v.kind = Kind::floating;
    v.floating = value;
    return number(std::move(v));
  }
  bool string(string_t& value) override {
    detail::TextValue v;
    v.kind = Kind::string;
    if (kept()) v.string = std::move(value);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool key(string_t& value) override {
    if (level_ && kept()) {
      level_->keys.push_back(std::move(value));
      level_->key_ends.push_back(consumed());
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!failure_) failure_ = Error(syntax_message(ex), doc_.position(consumed()));
    return false;
  }

  std::optional<Error> failure() const { return failure_; }

 private:
  std::size_t consumed() const {
    return *last_ ? static_cast<std::size_t>(*last_ - doc_.text().data()) + 1 : 0;
  }

  // Whether a value met now stands at the kept depth.
  bool kept() const { return stack_.size() == depth_; }

  void place(detail::TextValue value) {
    if (!kept()) return;
    if (root_) {
      *root_ = std::move(value);
    } else {
      level_->values.push_back(std::move(value));
    }
  }

  detail::TextValue& kept_container() { return root_ ? *root_ : level_->values.back(); }

  bool scalar(detail::TextValue value) {
    value.end = consumed();
    value.start = value.end;
    place(std::move(value));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  // The lexer reads one byte past a number unless the number ends the text.
  bool number(detail::TextValue value) {
    auto read = consumed();
    auto text = doc_.text();
    bool at_end = read == text.size() && read > 0 && numeric_byte(text[read - 1]);
    value.end = at_end ? read : read - 1;
    value.start = value.end;
    place(std::move(value));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool open(Kind kind) {
    if (stack_.size() >= MAX_DEPTH) {
      failure_ = Error("recursion limit exceeded", doc_.position(consumed()));
      return false;
    }
    detail::TextValue value;
    value.kind = kind;
    value.start = consumed();
    value.begin = value.start - 1;
    place(std::move(value));
    stack_.push_back(kind);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (kept()) kept_container().end = consumed();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  // The messages of a serde-style reader, from what nlohmann reports and where the reader stands.
  std::string syntax_message(const nlohmann::detail::exception& ex) const {
    std::string_view what = ex.what();
    if (ex.id == 406 || contains(what, "number overflow")) return "number out of range";
    if (complete_) return "trailing characters";
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "unexpected end of input")) {
      if (stack_.empty()) return "EOF while parsing a value";
      return stack_.back() == Kind::object ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    bool token_cut_short = contains(what, "invalid literal") || contains(what, "invalid number");
    if (token_cut_short && consumed() >= doc_.text().size()) return "EOF while parsing a value";
    if (contains(what, "invalid string: control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(what, "surrogate")) return "lone leading surrogate in hex escape";
    if (contains(what, "invalid string: forbidden character after backslash") || contains(what, "\\u' must be"))
      return "invalid escape";
    if (contains(what, "ill-formed UTF-8")) return "invalid unicode code point";
    if (contains(what, "invalid number")) return "invalid number";
    if (contains(what, "invalid literal")) return "expected ident";
    if (contains(what, "while parsing object key"))
      return contains(what, "unexpected '}'") ? "trailing comma" : "key must be a string";
    if (contains(what, "while parsing object separator")) return "expected `:`";
    if (contains(what, "while parsing object")) return "expected `,` or `}`";
    if (contains(what, "while parsing array")) return "expected `,` or `]`";
    if (contains(what, "while parsing value")) {
      bool in_array = !stack_.empty() && stack_.back() == Kind::array;
      return in_array && contains(what, "unexpected ']'") ? "trailing comma" : "expected value";
    }
    auto colon = what.rfind(": ");
    return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
  }

  const detail::TextDocument& doc_;
  const char* const* last_;
  std::size_t depth_;
  detail::TextValue* root_ = nullptr;
  detail::TextLevel* level_ = nullptr;
  std::vector<Kind> stack_;
  bool complete_ = false;
  std::optional<Error> failure_;
};

// Runs `sax` over `span`, a part of the document's text, with offsets counted from the document's start.
bool walk(std::string_view span, LevelReader& sax, const char** last) {
  CountingIterator first(span.data(), last);
  CountingIterator end(span.data() + span.size(), last);
  return nlohmann::json::sax_parse(first, end, &sax);
}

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
        if (byte < 0x20 || byte == 0x7f) {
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
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out = ec == std::errc{} ? std::string(buffer, end) : fmt::format("{}", value);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// ---- Error ----

std::string Error::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

Error Error::missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error Error::duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error Error::invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}
Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error Error::unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", variant));
  std::string names;
  if (expected.size() == 1) {
    names = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    names = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    names = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) names += ", ";
      names += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", variant, names));
}

// ---- Node ----

Kind Node::kind() const {
  if (text_) return text_->kind;
  switch (value_->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Kind::null;
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return Kind::integer;
    case nlohmann::json::value_t::number_float: return Kind::floating;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
  }
  return Kind::null;
}

bool Node::as_bool() const { return text_ ? text_->boolean : value_->get<bool>(); }

bool Node::is_negative_integer() const {
  if (text_) return text_->kind == Kind::integer && text_->negative;
  return value_->is_number_integer() && !value_->is_number_unsigned() && value_->get<std::int64_t>() < 0;
}

std::int64_t Node::as_int64() const { return text_ ? text_->integer : value_->get<std::int64_t>(); }
std::uint64_t Node::as_uint64() const { return text_ ? text_->unsigned_integer : value_->get<std::uint64_t>(); }

double Node::as_double() const {
  if (text_) {
    if (text_->kind == Kind::floating) return text_->floating;
    return text_->negative ? static_cast<double>(text_->integer) : static_cast<double>(text_->unsigned_integer);
  }
  return value_->get<double>();
}

const std::string& Node::as_string() const { return text_ ? text_->string : value_->get_ref<const std::string&>(); }

void Node::build_children() const {
  if (built_) return;
  built_ = true;
  if (text_) {
    if (text_->kind != Kind::array && text_->kind != Kind::object) return;
    auto level = std::make_shared<detail::TextLevel>();
    auto span = doc_->text().substr(text_->begin, text_->end - text_->begin);
    const char* last = nullptr;
    LevelReader sax(*doc_, &last, *level);
    // The whole document was read once already, so its parts read again without fault.
    walk(span, sax, &last);
    level_ = level;
    elements_.reserve(text_->kind == Kind::array ? level->values.size() : 0);
    member_values_.reserve(text_->kind == Kind::object ? level->values.size() : 0);
    members_.reserve(level->keys.size());
    for (std::size_t i = 0; i < level->values.size(); ++i) {
      if (text_->kind == Kind::array) {
        elements_.emplace_back(*doc_, level->values[i]);
      } else {
        member_values_.emplace_back(*doc_, level->values[i]);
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
      members_.emplace_back(it.key(), &member_values_.back(), nullptr, 0);
    }
  }
}

std::size_t Node::size() const {
  if (text_) {
    build_children();
    return level_ ? level_->values.size() : 0;
  }
  return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

const Node& Node::element(std::size_t index) const {
  build_children();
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
  return Error(error.message(), doc_->position(offset));
}

Error Node::invalid_type(std::string_view expected) const {
  return locate(Error::invalid_type(unexpected(), expected), text_ ? text_->start : 0);
}

Error Node::invalid_value(std::string_view expected) const {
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

// ---- documents and member types ----

Result<void, Error> parse_document(std::string_view text, const std::function<Result<void, Error>(const Node&)>& use) {
  detail::TextDocument doc(text);
  const char* last = nullptr;
  LevelReader sax(doc, &last, doc.root);
  bool parsed = walk(text, sax, &last);
  if (!parsed) {
    if (auto failure = sax.failure()) return unexpected(std::move(*failure));
    return unexpected(Error("unreadable JSON text", doc.position(text.size())));
  }
  return use(Node(doc, doc.root));
}

Result<std::size_t, Error> read_variant(const Node& node, const std::vector<std::string_view>& variants) {
  if (node.kind() != Kind::string) return unexpected(node.invalid_type("variant identifier"));
  const auto& name = node.as_string();
  auto found = std::find(variants.begin(), variants.end(), name);
  if (found == variants.end()) return unexpected(node.error(Error::unknown_variant(name, variants).message()));
  return static_cast<std::size_t>(found - variants.begin());
}

Result<std::size_t, Error> read_internal_tag(const Node& node, std::string_view tag, std::string_view expected,
                                             const std::vector<std::string_view>& variants) {
  if (node.kind() != Kind::object) return unexpected(node.invalid_type(expected));
  const Member* found = nullptr;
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
  if (node.kind() != Kind::integer && node.kind() != Kind::floating) return unexpected(node.invalid_type("f64"));
  return node.as_double();
}

Result<nlohmann::json, Error> Reader<nlohmann::json>::read(const Node& node) { return node.to_value(); }

namespace detail {

Result<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name) {
  if (node.kind() != Kind::integer) return unexpected(node.invalid_type(name));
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
  if (node.is_negative_integer() || node.as_uint64() > max) return unexpected(node.invalid_value(name));
  return node.as_uint64();
}

}  // namespace detail

}  // namespace velmora::json
