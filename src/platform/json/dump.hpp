#pragma once
// Writing composed JSON documents as compact text without letting the library's exceptions out.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "platform/result.hpp"

namespace velmora::json {

// The compact text of `value` (no blanks, no line breaks). A string that is not valid UTF-8 cannot be
// written: the error is the library's text for it.
Result<std::string, std::string> dump_compact(const nlohmann::json& value);
Result<std::string, std::string> dump_compact(const nlohmann::ordered_json& value);

}  // namespace velmora::json
