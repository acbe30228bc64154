#pragma once
// A document read from text, as the record reader holds it: the values of one level at a time, with the offsets
// their errors are located at.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/node.hpp"
#include "platform/result.hpp"

namespace velmora::json::detail {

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

// Reads the whole document, keeping its root: the syntax error, if any, as the reader meets it.
Result<void, Error> read_root(TextDocument& doc);
// Reads the direct children of `container`, a container value of `doc`.
void read_level(const TextDocument& doc, const TextValue& container, TextLevel& level);

}  // namespace velmora::json::detail
