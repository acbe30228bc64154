#pragma once
// The record reader's error: a text that the cloud and broker protocols fix, and where in the text it was met.

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace velmora::json

template <>
struct fmt::formatter<velmora::json::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const velmora::json::Error& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
