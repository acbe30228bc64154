#pragma once
// What a command's handler is given of its payload.

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::parts::cc {

struct CommandData {
  // The payload's "data", null when absent.
  nlohmann::json value;
  // The whole payload as it arrived, for readers that must see what a parsed value hides: a member given twice
  // keeps only its last value there.
  std::string payload;
};

}  // namespace velmora::parts::cc
