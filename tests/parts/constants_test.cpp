/*
 * Checks that log_level_from maps only the exact lowercase names trace, debug, info, warn and
 * error to their levels, and any other value, a null pointer included, to info.
 */
#include "parts/constants.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::constants {
namespace {

using logging::Level;

TEST(LogFilterLevel, MatchesTheVariableExactly) {
  struct Case {
    const char* value;
    Level expected;
  };
  // Case, padding, a trailing newline, an alias and an empty value each fall back to info.
  const Case cases[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info}, {"warn", Level::warn},
      {"error", Level::error}, {"DEBUG", Level::info},  {"off", Level::info},  {"warning", Level::info},
      {" warn", Level::info},  {"warn\n", Level::info}, {"", Level::info},     {nullptr, Level::info},
  };
  for (const auto& c : cases) {
    // A null value is printed as (unset), since streaming a null char pointer is undefined.
    EXPECT_EQ(log_level_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace velmora::parts::constants
