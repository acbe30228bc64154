// Reading text: nlohmann's SAX parser walks it, and a level reader keeps the values of one level.

#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>

#include "platform/json/nesting.hpp"
#include "platform/json/text_document.hpp"

namespace velmora::json {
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
  std::size_t consumed() const { return *last_ ? static_cast<std::size_t>(*last_ - doc_.text().data()) + 1 : 0; }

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

}  // namespace

namespace detail {

Result<void, Error> read_root(TextDocument& doc) {
  const char* last = nullptr;
  LevelReader sax(doc, &last, doc.root);
  bool parsed = walk(doc.text(), sax, &last);
  if (!parsed) {
    if (auto failure = sax.failure()) return unexpected(std::move(*failure));
    return unexpected(Error("unreadable JSON text", doc.position(doc.text().size())));
  }
  return {};
}

void read_level(const TextDocument& doc, const TextValue& container, TextLevel& level) {
  auto span = doc.text().substr(container.begin, container.end - container.begin);
  const char* last = nullptr;
  LevelReader sax(doc, &last, level);
  // The whole document was read once already, so its parts read again without fault.
  walk(span, sax, &last);
}

}  // namespace detail

}  // namespace velmora::json
