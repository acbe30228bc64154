/*
 * Builds the texts of reader errors. Each factory formats a fixed message with no position. text()
 * adds the line and column only when the error was constructed with a Position.
 */
#include "platform/json/error.hpp"

namespace velmora::json {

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
  // With no variants the message says so instead of listing names, so an empty list never yields
  // "expected " followed by nothing.
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", variant));
  std::string names;
  if (expected.size() == 1) {
    names = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    // Two names are joined by "or", as in "unknown variant `x`, expected `on` or `off`".
    names = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    names = "one of ";
    // Three or more are comma-joined after "one of", for example "expected one of `a`, `b`, `c`".
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) names += ", ";
      names += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", variant, names));
}

}  // namespace velmora::json
