#pragma once
// The process environment, read and changed under one lock: the C library's getenv is not safe against a
// concurrent setenv, and tests change variables that tasks on other threads read.

#include <optional>
#include <string>

namespace velmora::environment {

// The variable's value; no value when it is not set.
std::optional<std::string> get(const char* name);
// Sets the variable, or removes it when `value` has none.
void set(const char* name, const std::optional<std::string>& value);

}  // namespace velmora::environment
