#pragma once
// Text of an HTTP body in the character set its Content-Type names.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::charset {

// The "charset" parameter of a Content-Type value, unquoted, as written; no value when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// The body as UTF-8: decoded from the charset its Content-Type names, UTF-8 when none is named or the name is
// unknown. Bytes that cannot be decoded become U+FFFD.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace velmora::charset
