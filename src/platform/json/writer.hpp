#pragma once
// Writing JSON strings into frames that are assembled as text.

#include <string>
#include <string_view>

namespace velmora::json {

// Appends `value` as a JSON string: quotes around it, \" and \\ escaped, control characters below 0x20 as
// \b \f \n \r \t or \u00XX; every other byte is copied as it is (UTF-8 stays UTF-8).
void append_quoted(std::string& out, std::string_view value);

std::string quoted(std::string_view value);

}  // namespace velmora::json
