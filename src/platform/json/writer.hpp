#pragma once
// Writing JSON: whole documents through nlohmann, and strings into frames that are assembled as text.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::json {

// The compact text of `value`. nlohmann cannot write a string that is not valid UTF-8 and throws instead;
// here that is the error, "{} is not valid UTF-8: {}" with the place of the first such string (`agentSecret`,
// `items[2].name`, the document, a member name in `items[2]`) and the UTF-8 check's text.
Result<std::string, std::string> to_text(const nlohmann::json& value);
Result<std::string, std::string> to_text(const nlohmann::ordered_json& value);

// Appends `value` as a JSON string: quotes around it, \" and \\ escaped, control characters below 0x20 as
// \b \f \n \r \t or \u00XX; every other byte is copied as it is (UTF-8 stays UTF-8).
void append_quoted(std::string& out, std::string_view value);

std::string quoted(std::string_view value);

}  // namespace velmora::json
